#pragma once

#include <array>
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace morvalen::bridge {

// A frame: a 32-bit little-endian body length n (1 <= n <= 65,536), then n bytes of
// UTF-8 JSON.
inline constexpr std::size_t kFrameHeaderBytes = 4;
inline constexpr std::size_t kMaxFrameBody = 65536;

// The announced length, or nullopt when it is out of range.
std::optional<std::size_t> frame_length(std::span<const std::uint8_t, kFrameHeaderBytes> header);

// One JSON value with only white space around it; nullopt for anything else.
std::optional<nlohmann::json> parse_frame_body(std::span<const std::uint8_t> body);

// Header and body; nullopt for an empty body or one above the limit.
std::optional<std::vector<std::uint8_t>> encode_frame(std::string_view body);

// Writes one frame in full; a body out of range is refused with invalid-data before
// anything is written.
template <typename Stream>
asio::awaitable<std::error_code> write_frame(Stream& stream, std::string_view body) {
  const auto frame = encode_frame(body);
  if (!frame) co_return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  co_await asio::async_write(stream, asio::buffer(*frame),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace morvalen::bridge

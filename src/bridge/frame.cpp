#include "bridge/frame.hpp"

namespace morvalen::bridge {

std::optional<std::size_t> frame_length(std::span<const std::uint8_t, kFrameHeaderBytes> header) {
  const std::uint32_t n = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                          std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  if (n == 0 || n > kMaxFrameBody) return std::nullopt;
  return n;
}

std::optional<nlohmann::json> parse_frame_body(std::span<const std::uint8_t> body) {
  auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint8_t>> encode_frame(std::string_view body) {
  if (body.empty() || body.size() > kMaxFrameBody) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderBytes + body.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace morvalen::bridge

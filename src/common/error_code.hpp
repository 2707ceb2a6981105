#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvalen {

// The one error set of the native commands; the text is what the page sees.
enum class ErrorCode : std::uint8_t {
  keychain_unavailable = 0,
  not_found = 1,
  cancelled = 2,
  invalid_input = 3,
  permission_denied = 4,
  no_qr = 5,
  conflict = 6,
  unsupported = 7,
  io = 8,
  failed = 9,
};

// Stores and routines answer an 8-bit status: 255 is success, 0..9 an ErrorCode.
using Status = std::uint8_t;
inline constexpr Status kStatusOk = 255;

constexpr Status to_status(ErrorCode code) { return static_cast<Status>(code); }

std::string_view error_text(ErrorCode code);
std::optional<ErrorCode> error_from_text(std::string_view text);

// nullopt for success; any value outside 0..9 counts as "failed".
std::optional<ErrorCode> status_error(Status status);

}  // namespace morvalen

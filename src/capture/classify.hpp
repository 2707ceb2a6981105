#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvalen::capture {

// What the capture page may see of an accepted text: never the secret.
struct CapturePreview {
  std::string kind;  // "otpauth" or "migration"
  std::optional<std::string> issuer;
  std::optional<std::string> account;
};

inline constexpr std::size_t kLabelLimit = 80;

// An otpauth link with a secret or a migration export gives its preview; any other
// text nullopt (the command answers "invalid_input"). The text must be UTF-8.
std::optional<CapturePreview> classify_capture_text(std::string_view text);

// Drops C0 and C1 controls and keeps at most `limit` characters.
std::string sanitize_label(std::string_view text, std::size_t limit);

// UTF-8 decoding as browsers do it: each invalid sequence becomes U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);

// Strips Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace morvalen::capture

#include "secrets/presence.hpp"

#include <cstdint>
#include <vector>

#include "common/utf8.hpp"
#include "secrets/biometric_log.hpp"
#include "secrets/hello_worker.hpp"

namespace morvalen {
namespace {

// Decodes UTF-8; a malformed sequence becomes U+FFFD, so it counts as one character.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = b0 < 0x80           ? 1
                      : (b0 >> 5) == 0x6  ? 2
                      : (b0 >> 4) == 0xE  ? 3
                      : (b0 >> 3) == 0x1E ? 4
                                          : 0;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      i += 1;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Unicode White_Space outside the control ranges that are dropped anyway.
bool white_space(char32_t cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string sanitize_reason(std::string_view reason, std::string_view default_text) {
  std::string out;
  std::size_t kept = 0;
  bool only_space = true;
  for (const char32_t cp : code_points(reason)) {
    if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
    if (kept == kReasonMaxChars) break;
    append_utf8(out, cp);
    ++kept;
    if (!white_space(cp)) only_space = false;
  }
  if (only_space) return std::string(default_text);
  return out;
}

PresenceVerdict hello_verify_user(const std::shared_ptr<platform::Hello>& hello,
                                  std::string_view prompt) {
  namespace ca = platform::consent_availability;
  namespace cr = platform::consent_result;
  const auto availability = hello->consent_availability();
  if (availability.failure) {
    log_hresult("presence-availability", *availability.failure);
    return {to_status(ErrorCode::unsupported), false};
  }
  if (availability.value != ca::available) {
    write_biometric_log("presence-availability", "status=" + std::to_string(availability.value));
    return {to_status(availability.value == ca::device_busy ? ErrorCode::failed
                                                            : ErrorCode::unsupported),
            false};
  }
  platform::Hello::Consent result;
  {
    DialogFocus focus(hello);
    result = hello->request_consent(prompt);
  }
  if (result.failure) {
    log_hresult("presence-verify", *result.failure);
    return {to_status(ErrorCode::failed), false};
  }
  if (result.value == cr::verified) return {kStatusOk, true};
  write_biometric_log("presence-verify", "status=" + std::to_string(result.value));
  switch (result.value) {
    case cr::device_not_present:
    case cr::not_configured_for_user:
    case cr::disabled_by_policy:
      return {to_status(ErrorCode::unsupported), false};
    case cr::canceled:
      return {kStatusOk, false};
    default:
      return {to_status(ErrorCode::failed), false};  // busy, retries exhausted, later values
  }
}

}  // namespace morvalen

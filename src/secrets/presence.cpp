/*
 * Cleans the reason text shown in a prompt and asks the OS whether the user is present. The
 * consent check first reads availability and returns without a dialog unless consent is available.
 * After the dialog, a result other than verified is logged and mapped to a status. Callers have to
 * test verified as well as the status, since a cancelled dialog still gives kStatusOk.
 */
#include "secrets/presence.hpp"

#include <cstdint>
#include <vector>

#include "common/utf8.hpp"
#include "secrets/biometric_log.hpp"
#include "secrets/hello_worker.hpp"

namespace morvalen {
std::string sanitize_reason(std::string_view reason, std::string_view default_text) {
  std::string out;
  std::size_t kept = 0;
  bool only_space = true;
  // A malformed sequence becomes U+FFFD, so it counts as one character.
  for (std::size_t pos = 0; pos < reason.size();) {
    // The call moves pos forward; the loop header has no step of its own.
    const char32_t cp = next_utf8_or_replacement(reason, pos);
    if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
    // Tested after the control filter, so dropped characters use up none of the limit.
    if (kept == kReasonMaxChars) break;
    append_utf8(out, cp);
    ++kept;
    if (!is_white_space_above_controls(cp)) only_space = false;
  }
  // Also true when nothing was kept. 120 spaces followed by a word give the default too, since the
  // word lies past the limit.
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
    // A busy device may be free later, so it is a failure and not a missing feature.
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

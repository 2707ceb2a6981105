#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error_code.hpp"
#include "platform/hello.hpp"

namespace morvalen {

inline constexpr std::size_t kReasonMaxChars = 120;
inline constexpr std::string_view kVerifyDefaultPrompt =
    "Confirma que eres tú para aprobar el desbloqueo";

// The prompt text from a page's reason: code points below 32 and from 127 to 159
// dropped, the first 120 characters of the rest kept (not trimmed); the default
// when nothing but white space is left.
std::string sanitize_reason(std::string_view reason, std::string_view default_text);

struct PresenceVerdict {
  Status status = to_status(ErrorCode::failed);
  bool verified = false;  // with kStatusOk: false when the user cancelled
};

// Asks the OS to confirm that the user is present. A Hello thread's worker.
PresenceVerdict hello_verify_user(const std::shared_ptr<platform::Hello>& hello,
                                  std::string_view prompt);

}  // namespace morvalen

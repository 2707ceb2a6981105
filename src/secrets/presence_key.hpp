#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error_code.hpp"
#include "platform/hello.hpp"
#include "secrets/hello_worker.hpp"

namespace morvalen {

// One key per OS user, shared by every account used on this desktop.
inline constexpr std::string_view kPresenceKeyName = "tavimoro-presence";
inline constexpr std::string_view kPresenceMessageLabel = "tavimoro/v1/device-presence";
inline constexpr std::size_t kPresenceMessageMaxChars = 2732;
inline constexpr std::size_t kPresenceMessageMaxBytes = 2048;
inline constexpr std::size_t kPresenceMinSpki = 270;
inline constexpr std::size_t kPresenceMinSignature = 256;
inline constexpr std::string_view kPresenceSignDefaultPrompt = "Confirma que eres tú para aprobar";

// The bytes of an approval message in URL-safe base64 without fill (trailing "="
// removed first): exactly six length-prefixed, non-empty fields running to the end
// of the message, the first the label, the fourth "approve-unlock" or
// "approve-signin". nullopt for anything else.
std::optional<std::vector<std::uint8_t>> parse_approval_message(std::string_view text);

// Workers; each runs on a Hello thread.
bool hello_presence_supported(platform::Hello& hello);
// Success without a key: there is none.
RetrievedKey hello_presence_open(platform::Hello& hello);
bool hello_presence_available(platform::Hello& hello);

struct PresencePublicKey {
  Status status = to_status(ErrorCode::failed);
  std::vector<std::uint8_t> spki;
};
// Opens the key, creating it when there is none; an existing key is never replaced.
PresencePublicKey hello_presence_ensure(const std::shared_ptr<platform::Hello>& hello);
SignOutcome hello_presence_sign(const std::shared_ptr<platform::Hello>& hello,
                                std::span<const std::uint8_t> message);
// Success when there is no key.
Status hello_presence_delete(platform::Hello& hello);

}  // namespace morvalen

#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bridge/ext_bridge_state.hpp"
#include "common/error_code.hpp"
#include "common/secret_string.hpp"
#include "common/secure_buffer.hpp"

namespace morvalen::bridge {

// What the page's bridge commands do to the bridge state.

// {"available", "enabled", "signinEnabled", "pairings": [{"id", "browser", "createdAt",
// "lastUsedAt", "spaces", "sameAccount"}]}; the pairings in their stored order.
nlohmann::ordered_json pairings_view(ExtBridgeState& state);

// Switching unlock off forgets every pairing and tells the extensions.
Status set_unlock_enabled(ExtBridgeState& state, bool enabled);
Status set_signin_enabled(ExtBridgeState& state, bool enabled);

// The arguments of ext_unlock_keys: a user id of 1..128 letters, digits, "-" and "_";
// keys of exactly 32 bytes in standard base64 with "=" fill; no key without a user.
Status unlock_keys_from_args(ExtBridgeState& state, const std::optional<std::string>& user_id,
                             const std::optional<SecretString>& codes,
                             const std::optional<SecretString>& passwords);

bool valid_user_id(std::string_view text);
// 3..254 bytes of UTF-8 with an "@", nothing below U+0021, no C1 control or DEL, no
// Unicode white space.
bool valid_email(std::string_view text);

// The answers to the prompts; false when no request of that id was waiting.
bool answer_pair(ExtBridgeState& state, std::uint64_t request_id, bool allow);
bool answer_signin(ExtBridgeState& state, std::uint64_t request_id, SigninAnswer answer);

// The page's grant as it came.
struct SigninGrantIn {
  std::string grant_id;
  std::string user_id;
  std::string email;
  SecretString wrap_key;  // standard base64 with "=" fill of 32 bytes
};

// The answer from a grant, or without one from the code ("denied"; anything else is
// failed); nullopt for a grant that breaks a rule.
std::optional<SigninAnswer> signin_answer_from(const std::optional<SigninGrantIn>& grant,
                                               const std::optional<std::string>& code);
std::optional<SecureBuffer> decode_space_key(std::string_view text);

}  // namespace morvalen::bridge

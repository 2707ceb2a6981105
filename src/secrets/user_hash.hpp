#pragma once

#include <string>
#include <string_view>

namespace morvalen {

inline constexpr std::string_view kUserHashLabel = "tavimoro/v1/desktop/user/";

// The first 16 bytes of SHA-256 over label followed by text, as 32 lowercase hex
// digits: a short name that does not reveal the text.
std::string labelled_hash_hex(std::string_view label, std::string_view text);

// The per-user name of Hello keys, biometric files and the bridge socket.
std::string user_hash(std::string_view text);

}  // namespace morvalen

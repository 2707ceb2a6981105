#pragma once

#include <string>

namespace morvalen::platform {

// The text that names the current OS user for user_hash: the decimal uid.
std::string user_sid_text();

}  // namespace morvalen::platform

/*
 * Identifies the user by the real uid in decimal, like "1000".
 */
#include "platform/user_sid.hpp"

#include <unistd.h>

namespace morvalen::platform {

std::string user_sid_text() { return std::to_string(::getuid()); }

}  // namespace morvalen::platform

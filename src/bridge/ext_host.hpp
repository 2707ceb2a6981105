#pragma once

#include <string>

namespace morvalen::bridge {

// Host mode: relays the browser's native messages between standard input/output and
// the running app's bridge socket. 0 once the relay ends, 1 when it cannot start.
int run_native_host(const std::string& identifier, const std::string& origin);

}  // namespace morvalen::bridge

#pragma once

#include <chrono>
#include <string>

namespace morvalen::bridge {

// How long the host waits for the bridge to take its hello before it says the app is down.
inline constexpr std::chrono::seconds kHelloTakenLimit{5};

// Host mode: relays the browser's native messages between standard input/output and
// the running app's bridge socket. 0 once the relay ends, 1 when it cannot start.
int run_native_host(const std::string& identifier, const std::string& origin);

}  // namespace morvalen::bridge

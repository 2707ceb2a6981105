#pragma once

#include <string>

namespace morvalen::bridge {

// Host mode: relays the browser's native messages between standard input/output and
// the running app's bridge socket. 0 once the relay ends, 1 when it cannot start.
int run_native_host(const std::string& identifier, const std::string& origin);

// One frame to standard output in the browsers' format (native-order length), flushed.
// False for an empty or oversized body, before anything is written.
bool write_stdout_frame(int fd, std::string_view body);

}  // namespace morvalen::bridge

#pragma once

#include <string_view>

namespace morvalen::bridge {

// One frame to standard output in the browsers' format (native-order length), flushed.
// False for an empty or oversized body, before anything is written.
bool write_stdout_frame(int fd, std::string_view body);

// One frame to the bridge socket: a little-endian length whatever the machine.
bool write_pipe_frame(int fd, std::string_view body);

// The two directions of the relay: browser frames (native-order length) from in_fd to
// the socket as bridge frames (little-endian length), and back to out_fd. Each ends at
// the first end of input, bad length or failed write.
void relay_browser_frames(int in_fd, int pipe_fd);
void relay_bridge_frames(int pipe_fd, int out_fd);

}  // namespace morvalen::bridge

/*
 * Copies framed messages between the browser's streams and the bridge socket, one loop per
 * direction, changing just the length header. Each loop reads a header, checks its range, reads
 * that many bytes and passes them on as one frame. The loops share the socket: when the browser's
 * side ends, shutting it down also wakes the other loop from its read.
 */
#include "bridge/host_relay.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace morvalen::bridge {
namespace {

constexpr std::uint32_t kMaxBody = 65536;

// One call may take fewer bytes than asked, so the loop advances by what was taken. Any descriptor
// but standard output must be a socket, as send fails on others; MSG_NOSIGNAL turns a closed peer
// into an error instead of SIGPIPE.
bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = fd == STDOUT_FILENO ? ::write(fd, p, size) : ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// False at end of input or on an error before `size` bytes arrived.
bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool write_pipe_frame(int fd, std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  // A length of 258 goes out as 2, 1, 0, 0.
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  return write_all(fd, header, 4) && write_all(fd, body.data(), body.size());
}

void relay_browser_frames(int in_fd, int pipe_fd) {
  std::vector<char> body;
  while (true) {
    std::uint32_t n = 0;  // native order, as the browsers write it
    // The range is checked before the resize, so a bad header cannot cause a huge allocation.
    if (!read_all(in_fd, &n, sizeof n) || n == 0 || n > kMaxBody) break;
    body.resize(n);
    if (!read_all(in_fd, body.data(), n)) break;
    if (!write_pipe_frame(pipe_fd, std::string_view(body.data(), n))) break;
  }
  ::shutdown(pipe_fd, SHUT_RDWR);  // ends the output pump too
}

void relay_bridge_frames(int pipe_fd, int out_fd) {
  std::vector<char> body;
  while (true) {
    std::uint8_t h[4];
    if (!read_all(pipe_fd, h, 4)) break;
    // The top byte is widened first, since shifting it as an int could reach the sign bit.
    const std::uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::uint32_t>(h[3]) << 24);
    if (n == 0 || n > kMaxBody) break;
    body.resize(n);
    if (!read_all(pipe_fd, body.data(), n)) break;
    if (!write_stdout_frame(out_fd, std::string_view(body.data(), n))) break;
  }
}

bool write_stdout_frame(int fd, std::string_view body) {
  if (body.empty() || body.size() > kMaxBody) return false;
  const auto n = static_cast<std::uint32_t>(body.size());
  return write_all(fd, &n, sizeof n) && write_all(fd, body.data(), body.size());
}

}  // namespace morvalen::bridge

#include "bridge/ext_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/ext_pipe.hpp"
#include "platform/local_pipe.hpp"

namespace morvalen::bridge {
namespace {

constexpr std::uint32_t kMaxBody = 65536;
constexpr std::string_view kDown = R"({"t":"down"})";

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

// The socket side speaks little-endian lengths whatever the machine.
bool write_pipe_frame(int fd, std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  return write_all(fd, header, 4) && write_all(fd, body.data(), body.size());
}

void write_down_notice() { (void)write_stdout_frame(STDOUT_FILENO, kDown); }

// Connects, waiting out a full listen queue: 21 attempts 50 ms apart.
int connect_bridge(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  for (int attempt = 0; attempt < 21; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    const int err = errno;
    ::close(fd);
    if (err != EAGAIN) return -1;  // no server, or not ours to reach
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// The server must be this very program, run by this user.
bool server_is_this_program(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid() && platform::same_executable(cred.pid);
}

void input_pump(int pipe_fd) {
  std::vector<char> body;
  while (true) {
    std::uint32_t n = 0;  // native order, as the browsers write it
    if (!read_all(STDIN_FILENO, &n, sizeof n) || n == 0 || n > kMaxBody) break;
    body.resize(n);
    if (!read_all(STDIN_FILENO, body.data(), n)) break;
    if (!write_pipe_frame(pipe_fd, std::string_view(body.data(), n))) break;
  }
  ::shutdown(pipe_fd, SHUT_RDWR);  // ends the output pump too
}

void output_pump(int pipe_fd) {
  std::vector<char> body;
  while (true) {
    std::uint8_t h[4];
    if (!read_all(pipe_fd, h, 4)) break;
    const std::uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::uint32_t>(h[3]) << 24);
    if (n == 0 || n > kMaxBody) break;
    body.resize(n);
    if (!read_all(pipe_fd, body.data(), n)) break;
    if (!write_stdout_frame(STDOUT_FILENO, std::string_view(body.data(), n))) break;
  }
}

}  // namespace

bool write_stdout_frame(int fd, std::string_view body) {
  if (body.empty() || body.size() > kMaxBody) return false;
  const auto n = static_cast<std::uint32_t>(body.size());
  return write_all(fd, &n, sizeof n) && write_all(fd, body.data(), body.size());
}

int run_native_host(const std::string& identifier, const std::string& origin) {
  // A browser that stopped reading makes a write fail, which ends the relay; without
  // this the broken pipe would end the process with a signal instead of status 0.
  ::signal(SIGPIPE, SIG_IGN);
  const auto path = bridge_socket_path(identifier);
  if (!path) return write_down_notice(), 0;
  const int fd = connect_bridge(*path);
  if (fd < 0) return write_down_notice(), 0;
  if (!server_is_this_program(fd)) {
    ::close(fd);
    return write_down_notice(), 0;
  }
  const std::string hello = nlohmann::json{{"origin", origin}, {"t", "host"}, {"v", 1}}.dump();
  if (!write_pipe_frame(fd, hello)) {
    ::close(fd);
    return write_down_notice(), 0;
  }
  std::thread input;
  try {
    input = std::thread(input_pump, fd);
  } catch (const std::system_error&) {
    ::close(fd);
    return 1;
  }
  output_pump(fd);
  // Whichever side stopped first, the connection goes; a browser still writing to
  // standard input sees the host exit.
  ::shutdown(fd, SHUT_RDWR);
  input.detach();
  ::close(fd);
  return 0;
}

}  // namespace morvalen::bridge

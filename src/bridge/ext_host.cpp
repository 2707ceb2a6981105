#include "bridge/ext_host.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <thread>

#include "bridge/ext_pipe.hpp"
#include "bridge/host_relay.hpp"
#include "platform/local_pipe.hpp"

namespace morvalen::bridge {
namespace {

constexpr std::string_view kDown = R"({"t":"down"})";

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

// The bridge has taken the hello once none of it waits unread on the socket. A bridge that holds
// every connection busy does not take it: after a while the host says the app is down, as it does
// when no app runs, rather than leaving the extension without an answer.
bool hello_taken(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kHelloTakenLimit;
  for (;;) {
    int unread = 0;
    if (::ioctl(fd, SIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The server must be this very program, run by this user.
bool server_is_this_program(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid() && platform::same_executable(cred.pid);
}

}  // namespace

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
  if (!write_pipe_frame(fd, hello) || !hello_taken(fd)) {
    ::close(fd);
    return write_down_notice(), 0;
  }
  std::thread input;
  try {
    input = std::thread(relay_browser_frames, STDIN_FILENO, fd);
  } catch (const std::system_error&) {
    ::close(fd);
    return 1;
  }
  relay_bridge_frames(fd, STDOUT_FILENO);
  // Whichever side stopped first, the connection goes; a browser still writing to
  // standard input sees the host exit.
  ::shutdown(fd, SHUT_RDWR);
  input.detach();
  ::close(fd);
  return 0;
}

}  // namespace morvalen::bridge

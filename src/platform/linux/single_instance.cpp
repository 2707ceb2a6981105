#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "common/data_dir.hpp"

namespace morvalen::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a launch tries to reach the primary, and how long the primary waits for
// one launch's message: a launch always ends, and a client that says nothing never
// holds up the next one.
constexpr auto kLaunchPatience = std::chrono::seconds(5);
constexpr auto kMessageWait = std::chrono::seconds(2);
constexpr std::size_t kMaxWaitingClients = 32;
constexpr char kShow[] = "show\n";

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

void set_timeouts(int fd, Clock::duration left) {
  const auto us = std::max<long long>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(left).count());
  const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// True when a primary accepted the connection and was told about this launch; its
// acknowledgement is awaited until the deadline, not beyond.
bool notify_primary(const sockaddr_un& addr, Clock::time_point deadline) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  set_timeouts(fd, deadline - Clock::now());
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (connected) {
    [[maybe_unused]] auto n = ::send(fd, kShow, sizeof kShow - 1, MSG_NOSIGNAL);
    char ack;
    [[maybe_unused]] auto r = ::recv(fd, &ack, 1, 0);
  }
  ::close(fd);
  return connected;
}

class UnixSingleInstance final : public SingleInstance {
 public:
  explicit UnixSingleInstance(Role role) : role_(role) {}
  UnixSingleInstance(int lock_fd, int listen_fd, std::filesystem::path path, std::function<void()> cb)
      : role_(Role::primary), lock_fd_(lock_fd), listen_fd_(listen_fd), path_(std::move(path)),
        callback_(std::move(cb)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    try {
      thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
      // Unserved, a later launch waits out its time and ends all the same.
    }
  }
  ~UnixSingleInstance() override {
    if (thread_.joinable()) {
      [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (const int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      ::unlink(path_.c_str());  // while the claim is still held
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  Role role() const override { return role_; }

 private:
  struct Client {
    int fd;
    Clock::time_point deadline;
    std::string received;
  };

  void serve() {
    std::vector<Client> clients;
    while (true) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}};
      if (clients.size() < kMaxWaitingClients) fds.push_back({listen_fd_, POLLIN, 0});
      const std::size_t first_client = fds.size();
      auto next = Clock::time_point::max();
      for (const auto& c : clients) {
        fds.push_back({c.fd, POLLIN, 0});
        next = std::min(next, c.deadline);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      const int timeout = clients.empty() ? -1 : static_cast<int>(std::max<long long>(0, wait) + 1);
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        break;
      }
      if (fds[0].revents != 0) break;
      for (std::size_t i = clients.size(); i-- > 0;) {
        if (!take_message(clients[i], fds[first_client + i].revents)) {
          ::close(clients[i].fd);
          clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (first_client == 2 && (fds[1].revents & POLLIN) != 0) {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client >= 0) clients.push_back({client, Clock::now() + kMessageWait, {}});
      }
    }
    for (const auto& c : clients) ::close(c.fd);
  }

  // False once the client is done with: it said its line (the launch is shown and
  // acknowledged), hung up, or kept silent past its time.
  bool take_message(Client& c, short revents) {
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16];
      const auto n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR) && Clock::now() < c.deadline;
      c.received.append(buf, static_cast<std::size_t>(n));
      if (c.received.find('\n') != std::string::npos) {
        // Only the same user can reach the socket (0600 in a 0700 folder); the
        // launch's arguments and folder are ignored anyway.
        if (callback_) callback_();
        [[maybe_unused]] auto w = ::send(c.fd, "k", 1, MSG_NOSIGNAL);
        return false;
      }
      if (c.received.size() > 64) return false;
    }
    return Clock::now() < c.deadline;
  }

  Role role_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::filesystem::path path_;
  std::function<void()> callback_;
  std::thread thread_;
};

std::unique_ptr<SingleInstance> unavailable() {
  return std::make_unique<UnixSingleInstance>(SingleInstance::Role::unavailable);
}

}  // namespace

std::unique_ptr<SingleInstance> acquire_single_instance(const std::filesystem::path& socket_path,
                                                        std::function<void()> on_second_launch) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return unavailable();
  // The claim is a lock on a file beside the socket: the kernel gives it to one
  // process at a time and takes it back when that process ends, so two launches
  // can never both serve.
  const std::string lock_path = socket_path.string() + ".lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lock_fd < 0) return unavailable();
  const auto deadline = Clock::now() + kLaunchPatience;
  while (true) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(socket_path.c_str());  // left by a run that ended without cleaning up
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const mode_t old_mask = ::umask(0177);
      const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      ::umask(old_mask);
      if (bound && ::listen(fd, 16) == 0) {
        return std::make_unique<UnixSingleInstance>(lock_fd, fd, socket_path, std::move(on_second_launch));
      }
      if (fd >= 0) ::close(fd);
      ::close(lock_fd);
      return unavailable();
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(lock_fd);
      return unavailable();
    }
    // Another launch holds the claim; it may not be listening yet.
    if (notify_primary(addr, deadline) || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(lock_fd);
  return std::make_unique<UnixSingleInstance>(SingleInstance::Role::secondary);
}

std::optional<std::filesystem::path> runtime_folder(const std::filesystem::path& fallback_parent) {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  // Never a folder that another user owns, that others can enter, or a link; nor one
  // inside a folder that someone else could rename it out of.
  const auto dir = fallback_parent / "run";
  if (!own_folder_problem(fallback_parent, false).empty() || !own_folder_problem(dir, true).empty()) {
    return std::nullopt;
  }
  return dir;
}

}  // namespace morvalen::platform

#include "platform/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace morvalen::platform {
namespace {

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// True when a live primary answered and was told about this launch.
bool notify_primary(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (connected) {
    const char msg[] = "show\n";
    [[maybe_unused]] auto n = ::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
    char ack;
    [[maybe_unused]] auto r = ::recv(fd, &ack, 1, 0);  // wait until the primary has taken it
  }
  ::close(fd);
  return connected;
}

class UnixSingleInstance final : public SingleInstance {
 public:
  UnixSingleInstance(Role role, int fd, std::filesystem::path path, std::function<void()> cb)
      : role_(role), fd_(fd), path_(std::move(path)), callback_(std::move(cb)) {
    if (role_ == Role::primary) thread_ = std::thread([this] { serve(); });
  }
  ~UnixSingleInstance() override {
    if (fd_ >= 0) {
      stopping_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
    }
    if (thread_.joinable()) thread_.join();
    if (role_ == Role::primary) ::unlink(path_.c_str());
  }
  Role role() const override { return role_; }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Only the same user can reach the socket (0600 in a 0700 folder); the
      // launch's arguments and folder are ignored anyway.
      char buf[16];
      [[maybe_unused]] auto n = ::recv(client, buf, sizeof buf, 0);
      if (callback_) callback_();
      [[maybe_unused]] auto w = ::send(client, "k", 1, MSG_NOSIGNAL);
      ::close(client);
    }
  }

  Role role_;
  int fd_;
  std::filesystem::path path_;
  std::function<void()> callback_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SingleInstance> acquire_single_instance(const std::filesystem::path& socket_path,
                                                        std::function<void()> on_second_launch) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) {
    return std::make_unique<UnixSingleInstance>(SingleInstance::Role::unavailable, -1, socket_path, nullptr);
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (notify_primary(addr)) {
      return std::make_unique<UnixSingleInstance>(SingleInstance::Role::secondary, -1, socket_path, nullptr);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    ::unlink(socket_path.c_str());  // a stale socket with no server behind it
    const mode_t old_mask = ::umask(0177);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old_mask);
    if (bound && ::listen(fd, 8) == 0) {
      return std::make_unique<UnixSingleInstance>(SingleInstance::Role::primary, fd, socket_path,
                                                  std::move(on_second_launch));
    }
    ::close(fd);
  }
  return std::make_unique<UnixSingleInstance>(SingleInstance::Role::unavailable, -1, socket_path, nullptr);
}

std::optional<std::filesystem::path> runtime_folder(const std::filesystem::path& fallback_parent) {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  const auto dir = fallback_parent / "run";
  std::error_code ec;
  std::filesystem::create_directories(fallback_parent, ec);
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  // Never trust a folder that another user owns, that others can enter, or a link.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 0077) != 0) {
    return std::nullopt;
  }
  return dir;
}

}  // namespace morvalen::platform

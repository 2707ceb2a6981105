#include "platform/local_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/data_dir.hpp"
#include "platform/proc_status.hpp"
#include "platform/single_instance.hpp"

namespace morvalen::platform {
namespace {

std::error_code os_error(int code) { return {code, std::system_category()}; }

// 0 for a directory of this user that nobody else may enter; ENOTDIR for a link or
// anything else that is not a directory, EPERM for a directory of another user or one
// that others may enter. Never EACCES: no server holds the name there, so the name is
// not what is refused.
int check_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return st.st_uid == ::getuid() && (st.st_mode & 0077) == 0 ? 0 : EPERM;
}

// 0 when a server answers on the socket, otherwise the connect error.
int probe_live_server(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  int result = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A full backlog still means somebody is listening.
    result = errno == EAGAIN ? 0 : errno;
  }
  ::close(fd);
  return result;
}

}  // namespace

LocalPipeListener::LocalPipeListener(asio::local::stream_protocol::acceptor acceptor,
                                     std::filesystem::path path, const struct stat& file)
    : acceptor_(std::move(acceptor)),
      path_(std::move(path)),
      device_(file.st_dev),
      inode_(file.st_ino),
      changed_(file.st_ctim) {}

LocalPipeListener::LocalPipeListener(LocalPipeListener&& other)
    : acceptor_(std::move(other.acceptor_)),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_),
      changed_(other.changed_),
      owned_(other.owned_) {
  other.owned_ = false;
}

LocalPipeListener::~LocalPipeListener() { close(); }

bool LocalPipeListener::client_waiting() {
  if (!acceptor_.is_open()) return false;
  pollfd listening{acceptor_.native_handle(), POLLIN, 0};
  return ::poll(&listening, 1, 0) == 1 && (listening.revents & POLLIN) != 0;
}

void LocalPipeListener::close() {
  std::error_code ignored;
  acceptor_.close(ignored);
  if (!owned_) return;
  owned_ = false;
  // Only our own socket file: a later server may have taken the name since.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_ &&
      st.st_ctim.tv_sec == changed_.tv_sec && st.st_ctim.tv_nsec == changed_.tv_nsec) {
    ::unlink(path_.c_str());
  }
}

ListenResult listen_local_pipe(const asio::any_io_executor& executor,
                               const std::filesystem::path& path) {
  ListenResult result;
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
    result.error = os_error(ENAMETOOLONG);
    return result;
  }
  if (const int folder = check_private_folder(path.parent_path()); folder != 0) {
    result.error = os_error(folder);
    return result;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      result.error = os_error(EADDRINUSE);
      return result;
    }
    const int probe = probe_live_server(path);
    if (probe == 0) {
      result.error = os_error(EADDRINUSE);
      return result;
    }
    if (probe != ECONNREFUSED) {
      result.error = os_error(probe);
      return result;
    }
    ::unlink(path.c_str());  // stale: nobody serves it
  }

  asio::local::stream_protocol::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(path.native()), ec);
  if (ec) {
    result.error = ec;
    return result;
  }
  // The folder already keeps others out; the mode says the same of the socket itself.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    result.error = os_error(errno);
    ::unlink(path.c_str());
    return result;
  }
  LocalPipeListener listener(std::move(acceptor), path, st);
  listener.acceptor().listen(16, ec);
  if (ec) {
    result.error = ec;
    return result;
  }
  result.listener.emplace(std::move(listener));
  return result;
}

std::error_code connect_local_pipe(LocalSocket& socket, const std::filesystem::path& path) {
  std::error_code ec;
  socket.connect(asio::local::stream_protocol::endpoint(path.native()), ec);
  return ec;
}

std::optional<PeerCredentials> peer_credentials(LocalSocket& socket) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
      size != sizeof cred || cred.pid <= 0) {
    return std::nullopt;
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::string current_user_id_text() { return user_id_text(::getuid()); }

std::string user_id_text(uid_t uid) { return std::to_string(uid); }

std::optional<uid_t> process_user(pid_t pid) {
  // The effective uid from the status file; readable even for processes that are
  // not dumpable, unlike the owner of /proc/PID.
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::stringstream text;
  text << file.rdbuf();
  return status_effective_uid(text.str());
}

std::optional<std::filesystem::path> process_image_path(pid_t pid) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

bool same_executable(pid_t pid) {
  struct stat theirs {
  }, ours{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(link.c_str(), &theirs) != 0 || ::stat("/proc/self/exe", &ours) != 0) return false;
  return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

std::optional<std::filesystem::path> pipe_folder(const std::string& identifier) {
  return runtime_folder(data_dir(identifier));  // the shell's data folder
}

}  // namespace morvalen::platform

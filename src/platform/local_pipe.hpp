#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <asio.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace morvalen::platform {

using LocalSocket = asio::local::stream_protocol::socket;

// A listening local pipe: a Unix-domain stream socket (mode 0600) in the per-user
// runtime folder. Dropping it closes it and removes the socket file if it is still
// the one this listener made.
class LocalPipeListener {
 public:
  LocalPipeListener(asio::local::stream_protocol::acceptor acceptor, std::filesystem::path path,
                    const struct stat& file);
  LocalPipeListener(LocalPipeListener&& other);
  LocalPipeListener& operator=(LocalPipeListener&&) = delete;
  ~LocalPipeListener();

  asio::local::stream_protocol::acceptor& acceptor() { return acceptor_; }
  const std::filesystem::path& path() const { return path_; }
  // True when a client has connected and waits in the listen queue to be accepted.
  bool client_waiting();
  void close();

 private:
  asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  // The socket file as bound; inode numbers are reused, so the change time too.
  dev_t device_;
  ino_t inode_;
  struct timespec changed_;
  bool owned_ = true;
};

struct ListenResult {
  std::optional<LocalPipeListener> listener;
  std::error_code error;  // EADDRINUSE while another live server holds the name
};

// Creates the pipe with the "first instance" rule: binding fails while a live server
// answers on the name; a stale socket with no server behind it is replaced. Anything
// at the name that is not a socket is left alone. The folder must be a directory
// owned by this user that nobody else may enter (EPERM otherwise, ENOTDIR for a link
// or a file; ENOENT when it does not exist).
ListenResult listen_local_pipe(const asio::any_io_executor& executor,
                               const std::filesystem::path& path);

// Connects as a client (host mode).
std::error_code connect_local_pipe(LocalSocket& socket, const std::filesystem::path& path);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The process and user at the other end, as the kernel recorded them at connect time.
std::optional<PeerCredentials> peer_credentials(LocalSocket& socket);

// The user's id text: the decimal uid.
std::string current_user_id_text();
std::string user_id_text(uid_t uid);

// The owner of a running process, or nullopt when it has gone.
std::optional<uid_t> process_user(pid_t pid);

// The canonical path of a process's executable, or nullopt when it cannot be read
// (gone, or of another user).
std::optional<std::filesystem::path> process_image_path(pid_t pid);

// True when the process runs the very file this process runs (device and inode).
bool same_executable(pid_t pid);

// The folder for this user's pipes: $XDG_RUNTIME_DIR, or a private folder under the
// application's data folder.
std::optional<std::filesystem::path> pipe_folder(const std::string& identifier);

}  // namespace morvalen::platform

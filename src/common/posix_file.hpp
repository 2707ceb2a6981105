#pragma once

// The file steps shared by everything that keeps files in the data and config
// folders: an owned descriptor, an open that never follows a link nor blocks, whole
// reads and writes, and a replace through a temporary file that is durable.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace morvalen {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // 0, or the errno of a failed close (which can report a failed earlier write).
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Opens name in the folder dir (AT_FDCWD: name is a path) with flags (O_RDONLY, or O_WRONLY
// with O_APPEND/O_CREAT...) only when it is a regular file: a link is not followed, a FIFO
// does not block the caller, and anything that is not a regular file is refused. On failure
// the descriptor is empty and error holds the errno (ENOENT when nothing is there, EINVAL for
// a file that is not regular).
inline Fd open_regular_at(int dir, const char* name, int flags, int& error, mode_t mode = 0600) {
  Fd fd(::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    error = errno;
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = EINVAL;
    return Fd();
  }
  // A regular file never blocks; the flag goes so that nothing relies on it.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  error = 0;
  return fd;
}

inline Fd open_regular(const std::filesystem::path& path, int flags, int& error,
                       mode_t mode = 0600) {
  return open_regular_at(AT_FDCWD, path.c_str(), flags, error, mode);
}

// Opens one of the program's own folders in the data folder (sealed/, biometric/, logs/) for
// the calls above and below, making it (0700, with missing parents) when `create`. Like a link
// in place of a file, a link in place of the folder is refused (ELOOP), and so is anything
// that is not a folder (ENOTDIR); ENOENT when it is missing and not made. The descriptor holds
// the folder itself, so what is done through it stays there whatever the path later names.
inline Fd open_own_folder(const std::filesystem::path& dir, bool create, int& error) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      error = errno;
      return Fd();
    }
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  error = fd.get() < 0 ? errno : 0;
  return fd;
}

// 0, or the errno of the first failure.
inline int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

// The whole file into out: 0, the errno of a failed read, or EFBIG once it holds more
// than limit bytes.
inline int read_all(int fd, std::size_t limit, std::vector<std::uint8_t>& out) {
  out.clear();
  std::uint8_t chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.insert(out.end(), chunk, chunk + n);
    if (out.size() > limit) return EFBIG;
  }
}

// Makes a finished rename in dir durable; a failure here does not undo the write.
inline void sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Writes bytes to a new file temp in the folder dir: created exclusively (whatever lay there
// goes first; a link is removed, never followed), written and synced. 0, or the errno of the
// first failure, after which nothing is left at temp.
inline int write_new_file_at(int dir, const char* temp, std::span<const std::uint8_t> bytes,
                             mode_t mode) {
  if (::unlinkat(dir, temp, 0) != 0 && errno != ENOENT) return errno;
  int error = 0;
  {
    Fd fd(::openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return errno;
    error = write_all(fd.get(), bytes);
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (const int closed = fd.close(); closed != 0 && error == 0) error = closed;
  }
  if (error != 0) ::unlinkat(dir, temp, 0);
  return error;
}

// Replaces target with bytes through temp, both names in the folder dir: the temporary is
// written as above, then renamed over target and the rename synced. 0, or the errno of the
// first failure. A temporary whose rename failed stays until the next replace.
inline int replace_file_at(int dir, const char* target, const char* temp,
                           std::span<const std::uint8_t> bytes, mode_t mode = 0600,
                           const std::function<void()>& before_rename = {}) {
  if (const int error = write_new_file_at(dir, temp, bytes, mode); error != 0) return error;
  if (before_rename) before_rename();
  if (::renameat(dir, temp, dir, target) != 0) return errno;
  ::fsync(dir);
  return 0;
}

// The same by paths, for the folders that are the user's to arrange (config, the browsers').
inline int replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                        std::span<const std::uint8_t> bytes, mode_t mode = 0600,
                        const std::function<void()>& before_rename = {}) {
  Fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  return replace_file_at(dir.get(), target.filename().c_str(), temp.filename().c_str(), bytes, mode,
                         before_rename);
}

}  // namespace morvalen

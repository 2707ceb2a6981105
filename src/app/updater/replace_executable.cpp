#include "app/updater/replace_executable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace morvalen::updater {
namespace {

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  // A replaced or deleted file reads as "… (deleted)" and no longer exists.
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

bool replace_file_atomically(const std::filesystem::path& target,
                             std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  // Through a link, the file it names is what gets replaced.
  const auto real = std::filesystem::canonical(target, ec);
  if (ec) return false;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

  const auto dir = real.parent_path();
  std::string tmp = (dir / ("." + real.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes) && ::fchmod(fd, st.st_mode & 07777) == 0 && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), real.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace morvalen::updater

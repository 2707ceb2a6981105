/*
 * Appends one-line diagnostics to a single process-wide log file and turns key statuses into error
 * codes. The free functions format a detail and pass it to the shared log, whose path must be set
 * first; lines written before that are dropped. Each write opens the file afresh, so no descriptor
 * is held between lines.
 */
#include "secrets/biometric_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include "common/posix_file.hpp"
#include "platform/hello.hpp"
#include "secrets/data_dir.hpp"

namespace morvalen {

std::filesystem::path biometric_log_path(std::string_view identifier) {
  return data_dir(identifier) / "logs" / "biometric.log";
}

std::string biometric_log_line(std::int64_t seconds, std::string_view label,
                               std::string_view detail) {
  // A clock set before 1970 gives a negative count, which is written as 0.
  std::string line = std::to_string(seconds < 0 ? 0 : seconds);
  line.push_back(' ');
  line.append(label);
  line.push_back(' ');
  line.append(detail);
  line.push_back('\n');
  return line;
}

std::string hresult_detail(std::uint32_t hresult) {
  // Two characters of prefix, eight digits and the NUL make 11; the value 5 becomes "0x00000005".
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hresult));
  return text;
}

void BiometricLog::init(std::filesystem::path path) {
  std::call_once(once_, [&] {
    path_ = std::move(path);
    // The release store comes after the path and pairs with the acquire load in active(), so a
    // thread that sees true also sees the complete path.
    set_.store(true, std::memory_order_release);
  });
}

std::optional<std::filesystem::path> BiometricLog::path() const {
  if (!active()) return std::nullopt;
  return path_;
}

void BiometricLog::write(std::string_view label, std::string_view detail) const {
  if (!active()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string line = biometric_log_line(seconds, label, detail);

  // Only a regular file of ours is written, in a folder of ours: a link is not followed, a
  // FIFO not waited on.
  int error = 0;
  const Fd dir = open_own_folder(path_.parent_path(), true, error);
  if (dir.get() < 0) return;
  Fd fd =
      open_regular_at(dir.get(), path_.filename().c_str(), O_WRONLY | O_APPEND | O_CREAT, error);
  if (fd.get() < 0) return;
  struct stat st {};
  // The size is checked before appending, so the file can pass the limit by the line that crosses
  // it and is emptied on the next write.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > static_cast<off_t>(kBiometricLogLimit)) {
    // Started again from empty, which is what deleting it would give.
    if (::ftruncate(fd.get(), 0) != 0) return;
  }
  // One write call per line, so lines of two workers never interleave.
  [[maybe_unused]] const ssize_t n = ::write(fd.get(), line.data(), line.size());
}

BiometricLog& biometric_log() {
  static BiometricLog log;
  return log;
}

void init_biometric_log(std::string_view identifier) {
  BiometricLog& log = biometric_log();
  // The check only saves building a path; if two threads get past it, call_once still lets one
  // path win.
  if (!log.active()) log.init(biometric_log_path(identifier));
}

void write_biometric_log(std::string_view label, std::string_view detail) {
  biometric_log().write(label, detail);
}

void log_hresult(std::string_view label, std::uint32_t hresult) {
  write_biometric_log(label, hresult_detail(hresult));
}

ErrorCode log_key_status(std::string_view label, std::uint32_t status) {
  write_biometric_log(label, "status=" + std::to_string(status));
  return key_status_error(status);
}

ErrorCode log_error_code(std::string_view label, Status status) {
  // A status that carries no error code is reported as failed.
  const ErrorCode code = status_error(status).value_or(ErrorCode::failed);
  write_biometric_log(label, error_text(code));
  return code;
}

ErrorCode key_status_error(std::uint32_t status) {
  namespace ks = platform::key_status;
  switch (status) {
    case ks::not_found:
      return ErrorCode::not_found;
    case ks::user_canceled:
    // Choosing the password is a refusal of Hello, not a fault, and sign_with_key groups these two
    // the same way.
    case ks::user_prefers_password:
      return ErrorCode::cancelled;
    case ks::security_device_locked:
      return ErrorCode::permission_denied;
    default:
      return ErrorCode::failed;  // unknown error, already exists, and any later value
  }
}

}  // namespace morvalen

#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_code.hpp"

namespace morvalen {

// A file larger than this is started again on the next line.
inline constexpr std::uintmax_t kBiometricLogLimit = 262144;

// "logs/biometric.log" in the data folder.
std::filesystem::path biometric_log_path(std::string_view identifier);

// One line: seconds since the epoch, the label, the detail, a line feed.
std::string biometric_log_line(std::int64_t seconds, std::string_view label,
                               std::string_view detail);
// "0x" and eight lowercase hexadecimal digits.
std::string hresult_detail(std::uint32_t hresult);

// The diagnostic log of Windows Hello steps. Its path is set once; until then
// nothing is written. Lines are appended without a lock, each in one write.
class BiometricLog {
 public:
  // The first call wins; later calls change nothing.
  void init(std::filesystem::path path);
  bool active() const { return set_.load(std::memory_order_acquire); }
  std::optional<std::filesystem::path> path() const;

  // Every failure is ignored: logging never changes the outcome of a step.
  void write(std::string_view label, std::string_view detail) const;

 private:
  std::once_flag once_;
  std::atomic<bool> set_{false};
  std::filesystem::path path_;  // written once, before set_
};

// The log of this process.
BiometricLog& biometric_log();

void init_biometric_log(std::string_view identifier);
void write_biometric_log(std::string_view label, std::string_view detail);
void log_hresult(std::string_view label, std::uint32_t hresult);
// Logs "status=N" and answers the status's error code.
ErrorCode log_key_status(std::string_view label, std::uint32_t status);

// Logs a worker's failed status as its error code's text under label; answers the code.
ErrorCode log_error_code(std::string_view label, Status status);

// A key operation's status other than success, as an error code.
ErrorCode key_status_error(std::uint32_t status);

}  // namespace morvalen

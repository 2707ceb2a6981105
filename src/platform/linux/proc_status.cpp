/*
 * Scans the text line by line and returns the second id of the first line that starts with "Uid:";
 * if that line is malformed the result is nullopt, and later lines are not tried.
 */
#include "platform/proc_status.hpp"

#include <charconv>
#include <cstdint>

namespace morvalen::platform {

std::optional<uid_t> status_effective_uid(std::string_view status) {
  while (!status.empty()) {
    const auto end = status.find('\n');
    const std::string_view line = status.substr(0, end);
    status = end == std::string_view::npos ? std::string_view() : status.substr(end + 1);
    if (!line.starts_with("Uid:")) continue;
    // "Uid:" then the real, effective, saved and file-system ids, each after a tab.
    std::string_view fields = line.substr(4);
    std::optional<uid_t> ids[4];
    for (auto& id : ids) {
      if (!fields.starts_with('\t')) return std::nullopt;
      fields.remove_prefix(1);
      std::uint64_t value = 0;
      // For an unsigned value from_chars accepts no sign and no leading blank, so "-1" or a
      // doubled tab fails here.
      const auto [rest, ec] = std::from_chars(fields.data(), fields.data() + fields.size(), value);
      // (uid_t)-1 names no user.
      if (ec != std::errc() || rest == fields.data() || value >= static_cast<uid_t>(-1))
        return std::nullopt;
      id = static_cast<uid_t>(value);
      fields.remove_prefix(static_cast<std::size_t>(rest - fields.data()));
    }
    // Anything after the fourth number, even a trailing blank, rejects the line.
    if (!fields.empty()) return std::nullopt;
    return ids[1];
  }
  return std::nullopt;
}

}  // namespace morvalen::platform

// The owner of a peer process read from its /proc status text: the effective uid of the
// first "Uid:" line when that line is exactly four tab-separated numbers that name a user,
// nothing otherwise. Checked against a reading that splits the line instead.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc_status.hpp"

namespace {

std::optional<uid_t> by_splitting(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, 4) != "Uid:") continue;
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
      const std::size_t tab = line.find('\t', from);
      parts.push_back(
          line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    if (parts.size() != 5 || parts[0] != "Uid:") return std::nullopt;
    std::uint64_t values[4];
    for (int i = 0; i < 4; ++i) {
      const std::string_view digits = parts[i + 1];
      if (digits.empty()) return std::nullopt;
      std::uint64_t value = 0;
      for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value >= 0xffffffffULL) return std::nullopt;  // (uid_t)-1 and above name no user
      }
      values[i] = value;
    }
    return static_cast<uid_t>(values[1]);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (morvalen::platform::status_effective_uid(text) != by_splitting(text)) std::abort();
  return 0;
}

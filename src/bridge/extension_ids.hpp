#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "deployment.hpp"

namespace morvalen::bridge {

// The configured Chromium extension ids: separated by commas, semicolons or blanks,
// empty pieces dropped. Registration and the bridge's hello read them alike.
inline std::vector<std::string> split_extension_ids(std::string_view ids) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= ids.size()) {
    const std::size_t end = std::min(ids.find_first_of(",; ", start), ids.size());
    if (end > start) out.emplace_back(ids.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

inline std::vector<std::string> chromium_extension_ids() {
  return split_extension_ids(deployment::kChromeExtensionIds);
}

}  // namespace morvalen::bridge

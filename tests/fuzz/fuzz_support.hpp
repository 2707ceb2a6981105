#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvalen::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// A folder of the run's own under the temporary folder, made once and reused by every input.
inline const std::filesystem::path& scratch_folder(std::string_view name) {
  static const std::filesystem::path dir = [name] {
    std::string path =
        (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (!::mkdtemp(path.data())) std::abort();
    return std::filesystem::path(path);
  }();
  return dir;
}

}  // namespace morvalen::fuzz

#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace morvalen::testing {

// A private folder of the test's own, removed afterwards; also the runtime folder,
// so tests running side by side never share a socket name.
class TempRuntimeFolder {
 public:
  TempRuntimeFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "morvalen-agent-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    ::chmod(path_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~TempRuntimeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace morvalen::testing

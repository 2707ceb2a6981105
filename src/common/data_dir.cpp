#include "common/data_dir.hpp"

#include <cstdlib>
#include <system_error>

namespace morvalen {
namespace {

// XDG base directories count only when absolute.
const char* absolute_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

}  // namespace

std::filesystem::path data_dir(std::string_view identifier) {
  if (const char* xdg = absolute_env("XDG_DATA_HOME")) {
    return std::filesystem::path(xdg) / identifier;
  }
  if (const char* home = absolute_env("HOME")) {
    return std::filesystem::path(home) / ".local" / "share" / identifier;
  }
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / "morvalen";
}

}  // namespace morvalen

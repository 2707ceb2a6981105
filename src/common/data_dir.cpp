/*
 * Chooses the folder for the program's data and checks that it can be used. resolve makes the
 * choice and notes whether the parent is the shared temporary folder; data_dir hands out only the
 * path, while prepare_data_dir creates the folder and uses that note to pick between a strict and
 * a lenient check.
 */
#include "common/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace morvalen {
namespace {

// XDG base directories count only when absolute.
const char* absolute_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

struct Resolved {
  std::filesystem::path path;
  bool shared_parent;  // in the temporary folder, where every user may create names
};

Resolved resolve(std::string_view identifier) {
  if (const char* xdg = absolute_env("XDG_DATA_HOME")) return {std::filesystem::path(xdg) / identifier, false};
  if (const char* home = absolute_env("HOME")) {
    return {std::filesystem::path(home) / ".local" / "share" / identifier, false};
  }
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return {temp / ("morvalen-" + std::to_string(::getuid())), true};
}

std::string describe(const std::filesystem::path& folder, const std::string& what) {
  return "the folder " + folder.string() + " " + what;
}

}  // namespace

std::filesystem::path data_dir(std::string_view identifier) { return resolve(identifier).path; }

std::string own_folder_problem(const std::filesystem::path& folder, bool private_to_user) {
  std::error_code ec;
  // An error here is dropped on purpose: if a parent is missing, the mkdir below fails and reports
  // the reason.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  // The mode is given at creation, so the folder is never open to others, even briefly. An
  // existing name is no error yet, as the checks below decide whether it will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return describe(folder, std::string("cannot be created: ") + std::strerror(errno));
  }
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link and describe its target, and the link
  // test would never match.
  if (::lstat(folder.c_str(), &st) != 0) return describe(folder, std::string("cannot be read: ") + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return describe(folder, "is a link");
  if (!S_ISDIR(st.st_mode)) return describe(folder, "is not a folder");
  if (st.st_uid != ::getuid()) return describe(folder, "belongs to another user");
  // 0077 covers every right of group and others, 0022 only their write rights: mode 0755 passes
  // the second mask but not the first.
  if ((st.st_mode & (private_to_user ? 0077 : 0022)) != 0) return describe(folder, "is open to other users");
  return {};
}

std::string prepare_data_dir(std::string_view identifier) {
  const auto [folder, shared_parent] = resolve(identifier);
  if (shared_parent) return own_folder_problem(folder, true);
  // The user's own data home: links there are the user's choice.
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return describe(folder, std::string("cannot be created: ") + std::strerror(errno));
  }
  if (!std::filesystem::is_directory(folder, ec)) return describe(folder, "is not a folder");
  // Creating a file in a folder takes both the write and the search right.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return describe(folder, "is not writable");
  return {};
}

}  // namespace morvalen

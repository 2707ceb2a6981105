#include "secrets/data_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "fakes/temp_dir.hpp"

namespace morvalen {
namespace {

// Sets or clears one variable for the scope and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, FollowsTheXdgDataHomeAndFallsBackToTheTemporaryFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* tmpdir;
    const char* expected;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", nullptr, "/x/data/orvendal.morvalen.desktop"},
      {nullptr, "/home/u", nullptr, "/home/u/.local/share/orvendal.morvalen.desktop"},
      {"relative/data", "/home/u", nullptr, "/home/u/.local/share/orvendal.morvalen.desktop"},
      {"", "/home/u", nullptr, "/home/u/.local/share/orvendal.morvalen.desktop"},
      {nullptr, nullptr, "/var/tmp", "/var/tmp/morvalen-"},
      {nullptr, "relative", "/var/tmp", "/var/tmp/morvalen-"},
  };
  for (const auto& c : cases) {
    EnvVar xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home), tmp("TMPDIR", c.tmpdir);
    // The temporary fallback is the user's own, named by the uid.
    const std::string expected =
        std::string(c.expected) + (c.home == nullptr || c.home[0] != '/' ? std::to_string(::getuid()) : "");
    EXPECT_EQ(data_dir("orvendal.morvalen.desktop").string(), expected);
  }
  EnvVar xdg("XDG_DATA_HOME", "/x/data");
  EXPECT_EQ(sealed_dir("orvendal.morvalen.desktop").string(),
            "/x/data/orvendal.morvalen.desktop/sealed");
}

// Without a home, the data lives in the shared temporary folder: only in a folder
// there that is this user's alone, never one another user made or linked.
TEST(DataDir, TheTemporaryFallbackIsUsedOnlyAsThisUsersPrivateFolder) {
  testing::TempDir temp;
  EnvVar xdg("XDG_DATA_HOME", nullptr), home("HOME", nullptr), tmp("TMPDIR", temp.path().c_str());
  const auto folder = data_dir("orvendal.morvalen.desktop");
  ASSERT_EQ(folder.parent_path(), temp.path());
  const auto elsewhere = temp.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  struct Case {
    const char* what;
    std::function<void()> prepare;  // what another user left there
    const char* problem;            // empty: usable
  };
  const Case cases[] = {
      {"missing", [] {}, ""},
      {"a link", [&] { std::filesystem::create_directory_symlink(elsewhere, folder); }, "is a link"},
      {"a file", [&] { testing::write_bytes(folder, {'x'}); }, "is not a folder"},
      {"open to others", [&] { ::mkdir(folder.c_str(), 0777), ::chmod(folder.c_str(), 0777); }, "is open to other users"},
      {"another user's", [&] { ::mkdir(folder.c_str(), 0700), ::chown(folder.c_str(), 4242, 4242); },
       "belongs to another user"},
  };
  for (const auto& c : cases) {
    if (std::string(c.what) == "another user's" && ::getuid() != 0) continue;  // only root can give it away
    c.prepare();
    const std::string problem = prepare_data_dir("orvendal.morvalen.desktop");
    if (std::string_view(c.problem).empty()) {
      EXPECT_EQ(problem, "") << c.what;
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
    }
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
}  // namespace morvalen

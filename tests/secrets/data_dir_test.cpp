#include "secrets/data_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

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
      {nullptr, nullptr, "/var/tmp", "/var/tmp/morvalen"},
      {nullptr, "relative", "/var/tmp", "/var/tmp/morvalen"},
  };
  for (const auto& c : cases) {
    EnvVar xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home), tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(data_dir("orvendal.morvalen.desktop").string(), c.expected);
  }
  EnvVar xdg("XDG_DATA_HOME", "/x/data");
  EXPECT_EQ(sealed_dir("orvendal.morvalen.desktop").string(),
            "/x/data/orvendal.morvalen.desktop/sealed");
}

}  // namespace
}  // namespace morvalen

#include <gtest/gtest.h>

#include <filesystem>

#include "secrets/hello_fixture.hpp"

namespace morvalen {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The only test of its program: the log is set once per process, and this test needs
// a process in which no biometric command has run yet.
class HelloLogInactiveTest : public testing::HelloAppTest {};

TEST_F(HelloLogInactiveTest, PresenceStepsAreLoggedOnlyAfterABiometricCommand) {
  ASSERT_FALSE(biometric_log().active());
  hello->script.support_failure = 0x80004005u;
  hello->script.availability_failure = 0x80070490u;
  EXPECT_EQ(call("presence_key_available").value, Json(false));
  EXPECT_TRUE(is_code(call("presence_key_ensure"), ErrorCode::unsupported));
  EXPECT_TRUE(is_code(call("verify_user_presence", {{"reason", "r"}}), ErrorCode::unsupported));
  // Clearing does not count.
  EXPECT_TRUE(is_null(call("biometric_clear", {{"userId", "u"}})));
  EXPECT_FALSE(biometric_log().active());
  EXPECT_FALSE(fs::exists(testing::log_file()));
  EXPECT_FALSE(fs::exists(testing::log_file().parent_path()));

  // A refused biometric call still activates it, before its checks.
  EXPECT_TRUE(is_code(call("biometric_load", {{"userId", "a.b"}}), ErrorCode::invalid_input));
  EXPECT_TRUE(biometric_log().active());
  EXPECT_EQ(biometric_log().path(), testing::log_file());
  EXPECT_FALSE(fs::exists(testing::log_file()));  // nothing to say yet

  EXPECT_TRUE(is_code(call("presence_key_ensure"), ErrorCode::unsupported));
  EXPECT_EQ(testing::log_lines(),
            (Strings{"presence-key-available 0x80004005", "presence-key-ensure unsupported"}));
}

}  // namespace
}  // namespace morvalen

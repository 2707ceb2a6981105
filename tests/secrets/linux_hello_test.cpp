/*
 * Runs the biometric and presence commands with the platform's own provider in place of the
 * fixture's fake. One test points the bus address at a socket that does not exist and checks the
 * refusals and log lines; the other starts a mock authority and changes which action it allows
 * between calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/base64.hpp"
#include "platform/linux/polkit_hello.hpp"
#include "secrets/biometric.hpp"
#include "secrets/hello_fixture.hpp"
#include "secrets/polkit_mock.hpp"

namespace morvalen {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The commands over the platform's own Hello, which asks polkit on the system bus. Each
// test names the system bus, so none reaches the machine's.
class LinuxHelloTest : public testing::HelloAppTest {
 protected:
  // Set in the constructor because GoogleTest runs it before SetUp, so the base fixture's set-up
  // already sees the choice.
  LinuxHelloTest() { use_fake_ = false; }
  // The variable belongs to the whole process, so a new test must call this before its first
  // command.
  static void system_bus(const std::string& address) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
};

TEST_F(LinuxHelloTest, WithoutASystemBusItReportsNotSupported) {
  const testing::TempDir dir;
  system_bus("unix:path=" + (dir.path() / "no-bus").string());
  EXPECT_EQ(call("biometric_available").value, Json(false));
  EXPECT_EQ(call("presence_key_available").value, Json(false));
  EXPECT_TRUE(is_code(call("verify_user_presence", {{"reason", "r"}}), ErrorCode::unsupported));
  // A well-formed 32-byte key, so the save is refused for lack of support and not for its
  // argument.
  const std::string wrap = base64_encode(std::vector<std::uint8_t>(32, 1), Base64Form::standard);
  EXPECT_TRUE(is_code(call("biometric_save", {{"userId", "u"}, {"wrapKey", wrap}}),
                      ErrorCode::unsupported));
  EXPECT_FALSE(fs::exists(biometric_file_path(testing::kIdentifier, "u")));
  // With no record for the user the answer is not_found, even though the platform is unsupported.
  EXPECT_TRUE(is_code(call("biometric_load", {{"userId", "u"}}), ErrorCode::not_found));
  EXPECT_TRUE(is_code(call("presence_key_ensure"), ErrorCode::unsupported));
  // Arguments are checked before support, hence invalid_input here where ensure answers
  // unsupported.
  EXPECT_TRUE(is_code(call("presence_key_sign", {{"messageB64url", "AAAA"}, {"reason", ""}}),
                      ErrorCode::invalid_input));
  // The save leaves the last "available" line as well as its own; presence_key_available, the load
  // and the refused sign leave none.
  EXPECT_EQ(
      testing::log_lines(),
      (Strings{"available not-supported", "presence-availability status=1",
               "available not-supported", "save unsupported", "presence-key-ensure unsupported"}));
}

// The program asks for its own action, on the bus the environment names.
TEST_F(LinuxHelloTest, ItAsksTheSystemBusForTheProgramsOwnAction) {
  testing::MockAuthority authority;
  authority.start();
  system_bus(authority.address());
  // The bus answers but the action is not allowed yet; the same call turns true after set_allowed,
  // so the first answer was not kept.
  EXPECT_EQ(call("biometric_available").value, Json(false));
  authority.set_allowed({"orvendal.morvalen.desktop.verify-user"});
  EXPECT_EQ(call("biometric_available").value, Json(true));
  EXPECT_EQ(call("presence_key_available").value, Json(true));
  EXPECT_EQ(call("verify_user_presence", {{"reason", "r"}}).value, Json(true));
}

}  // namespace
}  // namespace morvalen

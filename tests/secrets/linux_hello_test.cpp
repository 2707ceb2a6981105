#include <gtest/gtest.h>

#include <filesystem>

#include "common/base64.hpp"
#include "secrets/biometric.hpp"
#include "secrets/hello_fixture.hpp"

namespace morvalen {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The commands over the platform's own Hello: Linux has none.
class LinuxHelloTest : public testing::HelloAppTest {
 protected:
  LinuxHelloTest() { use_fake_ = false; }
};

TEST_F(LinuxHelloTest, ReportsNoWindowsHello) {
  EXPECT_EQ(call("biometric_available").value, Json(false));
  EXPECT_EQ(call("presence_key_available").value, Json(false));
  EXPECT_TRUE(is_code(call("verify_user_presence", {{"reason", "r"}}), ErrorCode::unsupported));
  EXPECT_EQ(testing::log_lines(),
            (Strings{"available not-supported", "presence-availability status=1"}));
}

TEST_F(LinuxHelloTest, TheOtherCommandsAnswerAsOnADeviceWithoutIt) {
  const std::string wrap = base64_encode(std::vector<std::uint8_t>(32, 1), Base64Form::standard);
  EXPECT_TRUE(is_code(call("biometric_save", {{"userId", "u"}, {"wrapKey", wrap}}),
                      ErrorCode::unsupported));
  EXPECT_FALSE(fs::exists(biometric_file_path(testing::kIdentifier, "u")));
  EXPECT_TRUE(is_code(call("biometric_load", {{"userId", "u"}}), ErrorCode::not_found));
  EXPECT_TRUE(is_null(call("biometric_clear", {{"userId", "u"}})));
  EXPECT_TRUE(is_code(call("presence_key_ensure"), ErrorCode::unsupported));
  EXPECT_TRUE(is_code(call("presence_key_sign", {{"messageB64url", "AAAA"}, {"reason", ""}}),
                      ErrorCode::invalid_input));
  EXPECT_TRUE(is_null(call("presence_key_delete")));

  // A file from elsewhere finds no key to open it with.
  fs::create_directories(biometric_dir(testing::kIdentifier));
  testing::write_bytes(biometric_file_path(testing::kIdentifier, "u"),
                       std::vector<std::uint8_t>(73, 0));
  EXPECT_TRUE(is_code(call("biometric_load", {{"userId", "u"}}), ErrorCode::not_found));
  EXPECT_EQ(testing::log_lines(),
            (Strings{"available not-supported", "save unsupported",
                     "presence-key-ensure unsupported", "open status=2", "load not_found"}));
}

}  // namespace
}  // namespace morvalen

// The Hello commands against the real polkitd, on a bus of polkitd_test.sh's own with a
// rules file of its choosing, and the keys in the real Secret Service (gnome-keyring).
// One test per rule set; the script runs each against the polkitd it started for it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "platform/credential_backend.hpp"
#include "platform/linux/polkit_hello.hpp"
#include "secrets/biometric.hpp"
#include "secrets/hello_fixture.hpp"
#include "secrets/presence_key.hpp"

namespace morvalen {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

const std::string kWrapKey = base64_encode(Bytes(32, 9), Base64Form::standard);

Bytes approval() {
  Bytes out;
  for (const std::string part : {"tavimoro/v1/device-presence", "user-1", "device-9",
                                 "approve-signin", "req-1", "challenge"}) {
    out.push_back(static_cast<std::uint8_t>(part.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(part.size() & 0xff));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Whether the user's Secret Service holds the key of this name, read as any other client would.
bool in_keyring(const std::string& key_name) {
  const auto read = platform::make_secret_service_backend()->read(
      testing::kIdentifier, platform::hello_key_entry(key_name));
  EXPECT_EQ(read.status, kStatusOk);
  return read.secret.has_value() && read.secret->size() > 1000;
}

class RealPolkitd : public testing::HelloAppTest {
 protected:
  RealPolkitd() { use_fake_ = false; }
  void SetUp() override {
    HelloAppTest::SetUp();
    const char* bus = std::getenv("MORVALEN_POLKITD_BUS");
    if (bus == nullptr) GTEST_SKIP() << "run by polkitd_test.sh";
    platform::PolkitSettings settings;
    settings.action_id = platform::polkit_action_id(testing::kIdentifier);
    settings.bus_address = bus;
    settings.interactive_timeout = std::chrono::seconds(10);
    app->states().manage(std::make_shared<HelloProvider>(HelloProvider{platform::make_polkit_hello(
        testing::kIdentifier, settings, platform::make_secret_service_backend())}));
  }
  Answer sign() {
    return call(
        "presence_key_sign",
        {{"messageB64url", base64_encode(approval(), Base64Form::url_nofill)}, {"reason", ""}});
  }
  // What the commands say when polkit will not let this session verify at all.
  void expect_not_supported() {
    EXPECT_EQ(call("biometric_available").value, Json(false));
    EXPECT_TRUE(is_code(call("biometric_save", {{"userId", "u"}, {"wrapKey", kWrapKey}}),
                        ErrorCode::unsupported));
    EXPECT_EQ(call("presence_key_available").value, Json(false));
    EXPECT_TRUE(is_code(call("presence_key_ensure"), ErrorCode::unsupported));
    EXPECT_TRUE(is_code(sign(), ErrorCode::unsupported));
    EXPECT_TRUE(is_code(call("verify_user_presence", {{"reason", "r"}}), ErrorCode::unsupported));
    EXPECT_FALSE(in_keyring(std::string(kPresenceKeyName)));
  }
};

// A rule that says yes to this user: the keys are made, kept in the keyring, and used.
TEST_F(RealPolkitd, Granted) {
  EXPECT_EQ(call("biometric_available").value, Json(true));
  ASSERT_TRUE(is_null(call("biometric_save", {{"userId", "u"}, {"wrapKey", kWrapKey}})));
  EXPECT_EQ(call("biometric_load", {{"userId", "u"}}).value, Json(kWrapKey));
  EXPECT_TRUE(in_keyring(hello_credential_name(testing::kIdentifier, "u")));

  const auto ensured = call("presence_key_ensure");
  ASSERT_TRUE(ensured.ok) << ensured.value;
  const Bytes spki =
      base64_decode(ensured.value.at("publicKey").get<std::string>(), Base64Form::url_nofill)
          .value();
  const auto signed_message = sign();
  ASSERT_TRUE(signed_message.ok) << signed_message.value;
  EXPECT_TRUE(testing::verify_rs256(
      spki, approval(),
      base64_decode(signed_message.value.get<std::string>(), Base64Form::url_nofill).value()));
  EXPECT_TRUE(in_keyring(std::string(kPresenceKeyName)));
  EXPECT_EQ(call("verify_user_presence", {{"reason", "r"}}).value, Json(true));

  EXPECT_TRUE(is_null(call("biometric_clear", {{"userId", "u"}})));
  EXPECT_TRUE(is_null(call("presence_key_delete")));
  EXPECT_FALSE(in_keyring(hello_credential_name(testing::kIdentifier, "u")));
  EXPECT_FALSE(in_keyring(std::string(kPresenceKeyName)));
}

// A rule that says no.
TEST_F(RealPolkitd, Denied) { expect_not_supported(); }

// No rule: the action's own defaults, and this process is in no active session.
TEST_F(RealPolkitd, DefaultsOutsideAnActiveSession) { expect_not_supported(); }

// polkitd without the action's policy file.
TEST_F(RealPolkitd, ActionNotInstalled) { expect_not_supported(); }

// A rule that asks the user to authenticate as themselves, and no agent to ask with: the
// first try fails, and from then on it is not supported.
TEST_F(RealPolkitd, AuthenticationWithoutAnAgent) {
  EXPECT_EQ(call("biometric_available").value, Json(true));
  EXPECT_TRUE(
      is_code(call("biometric_save", {{"userId", "u"}, {"wrapKey", kWrapKey}}), ErrorCode::failed));
  EXPECT_EQ(call("biometric_available").value, Json(false));
  EXPECT_TRUE(is_code(call("verify_user_presence", {{"reason", "r"}}), ErrorCode::unsupported));
  EXPECT_EQ(testing::log_lines(),
            (Strings{"create 0x80070032", "save failed", "available not-supported",
                     "presence-availability status=1"}));
  EXPECT_FALSE(in_keyring(hello_credential_name(testing::kIdentifier, "u")));
}

}  // namespace
}  // namespace morvalen

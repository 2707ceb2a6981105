// The Hello commands over polkit, asked on a bus of the test's own where python3-dbusmock's
// polkitd template plays the authority, with the keys in an in-memory credential store.
#include "platform/linux/polkit_hello.hpp"

#include <gtest/gtest.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "fakes/fake_credential_backend.hpp"
#include "secrets/biometric.hpp"
#include "secrets/hello_fixture.hpp"
#include "secrets/polkit_mock.hpp"
#include "secrets/presence_key.hpp"

namespace morvalen {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
using testing::MockAuthority;

const std::string kAction = platform::polkit_action_id(testing::kIdentifier);

Bytes approval() {
  Bytes out;
  for (const std::string part : {"tavimoro/v1/device-presence", "user-1", "device-9",
                                 "approve-unlock", "req-77", "challenge-bytes"}) {
    out.push_back(static_cast<std::uint8_t>(part.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(part.size() & 0xff));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

const std::string kWrapKey = base64_encode(Bytes(32, 7), Base64Form::standard);

class PolkitHelloTest : public testing::HelloAppTest {
 protected:
  PolkitHelloTest() { use_fake_ = false; }

  void SetUp() override {
    HelloAppTest::SetUp();
    authority.start();
    platform::PolkitSettings settings;
    settings.action_id = kAction;
    settings.bus_address = authority.address();
    // Short enough for a test that waits them out, long enough for a loaded machine.
    settings.query_timeout = std::chrono::milliseconds(2000);
    settings.interactive_timeout = std::chrono::milliseconds(3000);
    polkit = platform::make_polkit_hello(testing::kIdentifier, settings, keys);
    app->states().manage(std::make_shared<HelloProvider>(HelloProvider{polkit}));
  }

  // Keys made while the authority says yes: a biometric key for "u" and the presence key.
  void enrol() {
    authority.set_allowed({kAction});
    ASSERT_EQ(call("biometric_available").value, Json(true));
    ASSERT_TRUE(is_null(call("biometric_save", {{"userId", "u"}, {"wrapKey", kWrapKey}})));
    ASSERT_TRUE(call("presence_key_ensure").ok);
    std::error_code ec;
    fs::remove(testing::log_file(), ec);
  }

  Answer sign() {
    return call("presence_key_sign",
                {{"messageB64url", base64_encode(approval(), Base64Form::url_nofill)},
                 {"reason", "Aprobar"}});
  }

  std::optional<Bytes> entry(const std::string& key_name) {
    return keys->entry(testing::kIdentifier, platform::hello_key_entry(key_name));
  }

  testing::MockAuthority authority;
  std::shared_ptr<testing::FakeCredentialBackend> keys =
      std::make_shared<testing::FakeCredentialBackend>();
  std::shared_ptr<platform::Hello> polkit;
};

// What an answer was, in a word: "true", "false", "null", "key" (a public-key object),
// "text", or the error code.
std::string in_a_word(const shell::HeadlessApp::Answer& a) {
  const auto dumped = [&] { return std::string(a.value.dump().c_str()); };
  if (!a.ok) return a.value.is_string() ? a.value.get<std::string>() : dumped();
  if (a.value.is_boolean()) return a.value.get<bool>() ? "true" : "false";
  if (a.value.is_null()) return "null";
  if (a.value.is_object() && a.value.contains("publicKey")) return "key";
  if (a.value.is_string()) return "text";
  return dumped();
}

struct AuthorityCase {
  std::string name;
  std::function<void(MockAuthority&)> become;
  Strings answers;  // of the ten calls of the sequence below
  Strings log;      // the lines they leave
};

void PrintTo(const AuthorityCase& c, std::ostream* os) { *os << c.name; }

// An authority that always answers like this one, after the keys were made.
const std::vector<AuthorityCase>& authority_cases() {
  static const std::vector<AuthorityCase> cases = {
      {"Authorised",
       [](MockAuthority&) {},
       {"true", "null", "text", "true", "key", "text", "true", "null", "null", "true"},
       {"save ok"}},
      // The template refusing the action outright: to this session it is not available.
      {"Denied",
       [](MockAuthority& a) { a.set_allowed({}); },
       {"false", "unsupported", "permission_denied", "false", "unsupported", "unsupported",
        "unsupported", "null", "null", "false"},
       {"available not-supported", "available not-supported", "save unsupported", "sign status=6",
        "load permission_denied", "presence-key-ensure unsupported",
        "presence-key-sign unsupported", "presence-availability status=3",
        "available not-supported"}},
      // Asked, the user did not authenticate.
      {"AuthenticationFailed",
       [](MockAuthority& a) { a.when_asked("(False, False, {})"); },
       {"true", "permission_denied", "permission_denied", "true", "key", "permission_denied",
        "failed", "null", "null", "true"},
       {"create status=6", "save permission_denied", "sign status=6", "load permission_denied",
        "presence-key-sign status=6", "presence-key-sign permission_denied",
        "presence-verify status=5"}},
      {"Dismissed",
       [](MockAuthority& a) { a.when_asked("(False, False, {'polkit.dismissed': 'true'})"); },
       {"true", "cancelled", "null", "true", "key", "null", "false", "null", "null", "true"},
       {"create status=3", "save cancelled", "presence-verify status=6"}},
      // A challenge even when interaction was allowed: no agent in the session.
      {"NoAgent",
       [](MockAuthority& a) { a.answer_with("ret = (False, True, {})"); },
       {"true", "failed", "failed", "false", "unsupported", "unsupported", "unsupported", "null",
        "null", "false"},
       {"create 0x80070032", "save failed", "sign 0x80070032", "load failed",
        "presence-key-ensure unsupported", "presence-key-sign unsupported",
        "presence-availability status=1", "available not-supported"}},
      {"ActionNotInstalled",
       [](MockAuthority& a) {
         a.answer_with(
             "raise dbus.exceptions.DBusException('Action %s is not registered' % args[1], "
             "name='org.freedesktop.PolicyKit1.Error.Failed')");
       },
       {"false", "unsupported", "failed", "false", "unsupported", "unsupported", "unsupported",
        "null", "null", "false"},
       {"available not-supported", "available not-supported", "save unsupported", "sign 0x800706ba",
        "load failed", "presence-key-ensure unsupported", "presence-key-sign unsupported",
        "presence-availability status=1", "available not-supported"}},
      {"NoAuthority",
       [](MockAuthority& a) { a.stop(); },
       {"false", "unsupported", "failed", "false", "unsupported", "unsupported", "unsupported",
        "null", "null", "false"},
       {"available not-supported", "available not-supported", "save unsupported", "sign 0x800706ba",
        "load failed", "presence-key-ensure unsupported", "presence-key-sign unsupported",
        "presence-availability status=1", "available not-supported"}},
      // Every question held until the bound runs out.
      {"NeverAnswers",
       [](MockAuthority& a) { a.hang(true); },
       {"false", "unsupported", "failed", "false", "unsupported", "unsupported", "unsupported",
        "null", "null", "false"},
       {"available 0x800705b4", "available 0x800705b4", "save unsupported", "sign 0x800705b4",
        "load failed", "presence-key-available 0x800705b4", "presence-key-available 0x800705b4",
        "presence-key-ensure unsupported", "presence-key-available 0x800705b4",
        "presence-key-sign unsupported", "presence-availability 0x800705b4",
        "available 0x800705b4"}},
  };
  return cases;
}

class AuthorityAnswers : public PolkitHelloTest,
                         public ::testing::WithParamInterface<AuthorityCase> {};

TEST_P(AuthorityAnswers, EveryCommandAnswersAsTheAuthorityDid) {
  enrol();
  GetParam().become(authority);
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::function<Answer()>> sequence = {
      [&] { return call("biometric_available"); },
      [&] {
        return call("biometric_save", {{"userId", "u2"}, {"wrapKey", kWrapKey}});
      },
      [&] {
        return call("biometric_load", {{"userId", "u"}});
      },
      [&] { return call("presence_key_available"); },
      [&] { return call("presence_key_ensure"); },
      [&] { return sign(); },
      [&] {
        return call("verify_user_presence", {{"reason", "Confirma"}});
      },
      [&] {
        return call("biometric_clear", {{"userId", "u2"}});
      },
      [&] { return call("presence_key_delete"); },
      [&] { return call("biometric_available"); },
  };
  Strings answers;
  for (const auto& step : sequence) answers.push_back(in_a_word(step()));
  EXPECT_EQ(answers, GetParam().answers);
  EXPECT_EQ(testing::log_lines(), GetParam().log);
  // Ten calls, the slowest waiting out their bound: never a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
  // Whatever the authority said, the stored keys are as they were, or gone where a
  // command removed them.
  EXPECT_EQ(entry(hello_credential_name(testing::kIdentifier, "u")).has_value(), true);
  EXPECT_FALSE(entry(hello_credential_name(testing::kIdentifier, "u2")).has_value());
  EXPECT_FALSE(entry(std::string(kPresenceKeyName)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Polkit, AuthorityAnswers, ::testing::ValuesIn(authority_cases()),
                         [](const auto& info) { return info.param.name; });

// The key behind the answers: PKCS#8 RSA in the credential store, the same bytes signing
// the same challenge each time, so the wrap key comes back; RS256 approvals that OpenSSL
// checks against the public key ensure answered.
TEST_F(PolkitHelloTest, AVerifiedUserGetsTheWrapKeyBackAndSignsApprovals) {
  // Every question recorded, so the test sees which calls asked the user.
  authority.answer_with("ret = (True, False, {})");
  ASSERT_EQ(call("biometric_available").value, Json(true));
  ASSERT_TRUE(is_null(call("biometric_save", {{"userId", "u"}, {"wrapKey", kWrapKey}})));
  const int after_save = authority.calls_of("CheckAuthorization");
  EXPECT_EQ(after_save, 3);  // available, the support check, creation

  const auto loaded = call("biometric_load", {{"userId", "u"}});
  ASSERT_TRUE(loaded.ok) << loaded.value;
  EXPECT_EQ(loaded.value, Json(kWrapKey));
  EXPECT_EQ(authority.calls_of("CheckAuthorization"), after_save + 1);

  const auto ensured = call("presence_key_ensure");
  ASSERT_TRUE(ensured.ok) << ensured.value;
  const Bytes spki =
      base64_decode(ensured.value.at("publicKey").get<std::string>(), Base64Form::url_nofill)
          .value();
  EXPECT_GE(spki.size(), kPresenceMinSpki);
  const int after_ensure = authority.calls_of("CheckAuthorization");
  // A key that opens is reused as it is, without asking.
  EXPECT_EQ(call("presence_key_ensure").value, ensured.value);
  EXPECT_EQ(authority.calls_of("CheckAuthorization"), after_ensure + 1);  // the support check

  const auto signed_message = sign();
  ASSERT_TRUE(signed_message.ok) << signed_message.value;
  const Bytes signature =
      base64_decode(signed_message.value.get<std::string>(), Base64Form::url_nofill).value();
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_TRUE(testing::verify_rs256(spki, approval(), signature));

  // The stored key is the one ensure described, an RSA-2048 PKCS#8 key.
  const auto der = entry(std::string(kPresenceKeyName));
  ASSERT_TRUE(der.has_value());
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "PrivateKeyInfo", "RSA",
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  const unsigned char* p = der->data();
  std::size_t left = der->size();
  ASSERT_EQ(OSSL_DECODER_from_data(dctx, &p, &left), 1);
  OSSL_DECODER_CTX_free(dctx);
  EXPECT_EQ(EVP_PKEY_get_bits(pkey), 2048);
  unsigned char* pub = nullptr;
  const int n = i2d_PUBKEY(pkey, &pub);
  EXPECT_EQ(Bytes(pub, pub + n), spki);
  OPENSSL_free(pub);
  EVP_PKEY_free(pkey);

  // Nothing of the keys is written anywhere else.
  for (const auto& file : fs::recursive_directory_iterator(testing::app_data_dir())) {
    if (!file.is_regular_file()) continue;
    const Bytes bytes = testing::read_bytes(file.path());
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), der->begin() + 40, der->begin() + 72),
              bytes.end())
        << file.path();
  }

  // Removing takes the keys out of the store.
  EXPECT_TRUE(is_null(call("biometric_clear", {{"userId", "u"}})));
  EXPECT_TRUE(is_null(call("presence_key_delete")));
  EXPECT_EQ(keys->size(), 0u);
}

TEST_F(PolkitHelloTest, AKeyIsReadOutOfTheStoreOnlyAfterTheUserWasVerified) {
  enrol();
  authority.when_asked("(False, False, {'polkit.dismissed': 'true'})");
  const int reads = keys->reads;
  EXPECT_TRUE(is_null(sign()));
  // Opening reads the key once to find its public half; the dismissed prompt read nothing.
  EXPECT_EQ(keys->reads, reads + 1);
  authority.when_asked("(True, False, {})");
  EXPECT_TRUE(sign().ok);
  EXPECT_EQ(keys->reads, reads + 3);
}

// A question nobody answers is withdrawn, so the agent's dialog does not outlive it.
TEST_F(PolkitHelloTest, ACheckThatRunsOutIsWithdrawn) {
  enrol();
  authority.hang(true);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(is_code(call("biometric_load", {{"userId", "u"}}), ErrorCode::failed));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(authority.calls_of("CancelCheckAuthorization"), 1);
  EXPECT_EQ(testing::log_lines(), (Strings{"sign 0x800705b4", "load failed"}));
}

TEST_F(PolkitHelloTest, AnEntryThatIsNotOneOfOurKeysCountsAsNoKey) {
  enrol();
  keys->plant(testing::kIdentifier,
              platform::hello_key_entry(hello_credential_name(testing::kIdentifier, "u")),
              Bytes(300, 0x30));
  EXPECT_TRUE(is_code(call("biometric_load", {{"userId", "u"}}), ErrorCode::not_found));
  keys->plant(testing::kIdentifier, platform::hello_key_entry(std::string(kPresenceKeyName)),
              Bytes{1, 2, 3});
  // A new presence key replaces it.
  const auto ensured = call("presence_key_ensure");
  ASSERT_TRUE(ensured.ok) << ensured.value;
  EXPECT_GT(entry(std::string(kPresenceKeyName))->size(), 1000u);
  EXPECT_EQ(testing::log_lines(), (Strings{"open status=2", "load not_found"}));
}

TEST_F(PolkitHelloTest, AnUnreachableKeyringIsAFailureAfterTheUserWasAsked) {
  enrol();
  keys->reachable = false;
  EXPECT_TRUE(
      is_code(call("biometric_save", {{"userId", "u"}, {"wrapKey", kWrapKey}}), ErrorCode::failed));
  EXPECT_TRUE(is_code(call("biometric_load", {{"userId", "u"}}), ErrorCode::failed));
  EXPECT_TRUE(is_code(call("presence_key_ensure"), ErrorCode::failed));
  EXPECT_EQ(testing::log_lines(),
            (Strings{"create 0x80090016", "save failed", "open 0x80090016", "load failed",
                     "presence-key-open 0x80090016", "presence-key-ensure failed"}));
  // The old file and key are still there for when it is back.
  keys->reachable = true;
  EXPECT_EQ(call("biometric_load", {{"userId", "u"}}).value, Json(kWrapKey));
}

}  // namespace
}  // namespace morvalen

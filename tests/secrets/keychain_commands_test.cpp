/*
 * Sends the keychain and secret-key commands through a headless app, from JSON arguments to the
 * answer, over a fake credential backend and a sealed folder in a temporary directory. The page's
 * named items become files in that folder, while the device key and the per-account secret keys
 * are entries in the backend. The fixture's tests send a command, check its answer, and then look
 * at what it left behind: entries, read and write counts, files. Two plain tests build their own
 * app, to see the commands before any store is managed and the stores that start-up itself makes.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_fixture.hpp"
#include "common/base64.hpp"
#include "common/error_code.hpp"
#include "fakes/fake_secret_stores.hpp"
#include "fakes/temp_dir.hpp"

namespace morvalen {
namespace {

namespace fs = std::filesystem;
using shell::Json;
// Backend entries are looked up by this service and an entry name, so it must equal the service
// the stores use, or the lookups below find nothing.
constexpr const char* kService = "orvendal.morvalen.desktop";

std::string b64(const std::vector<std::uint8_t>& bytes) {
  return base64_encode(bytes, Base64Form::standard);
}

class KeychainCommandsTest : public ::testing::Test {
 protected:
  // The order of these members matters: dir is built from temp, and backend from app and dir.
  // Destruction runs in reverse, so the app is gone before its temporary folder.
  testing::TempDir temp;
  fs::path dir = temp.path() / "sealed";
  std::unique_ptr<shell::HeadlessApp> app = testing::make_app();
  std::shared_ptr<testing::FakeCredentialBackend> backend =
      testing::manage_fake_secret_stores(app->states(), dir);

  // A command that gets no answer is recorded as a failure and turned into a refused answer, so
  // callers can read the result without an empty optional. EXPECT is needed here because ASSERT
  // works only in functions returning void.
  shell::HeadlessApp::Answer call(const std::string& cmd, Json args = Json::object()) {
    auto answer = app->invoke_and_wait("main", cmd, std::move(args));
    EXPECT_TRUE(answer.has_value()) << cmd << " was never answered";
    return answer.value_or(shell::HeadlessApp::Answer{false, "no answer"});
  }
  // Holds only for a refusal whose value is exactly the code's text; a refusal in the shell's own
  // words does not pass.
  static bool is_code(const shell::HeadlessApp::Answer& a, ErrorCode code) {
    return !a.ok && a.value == Json(std::string(error_text(code)));
  }
  // Null is the answer to a successful set or delete, and also to a get that finds nothing, so
  // absence is a success and not an error.
  static bool is_null(const shell::HeadlessApp::Answer& a) { return a.ok && a.value.is_null(); }
};

TEST_F(KeychainCommandsTest, TokensRoundTripAndAreDeleted) {
  EXPECT_TRUE(is_null(call("keychain_get", {{"name", "tokens"}})));
  EXPECT_EQ(backend->entry(kService, "device-key-v1")->size(), 32u);  // made by the first read
  EXPECT_EQ(call("keychain_available").value, Json(true));

  // The empty string is a stored value in its own right: it comes back as "" and not as the null
  // of a missing item. The last value is 65536 bytes, the largest size accepted.
  for (const auto& value : {std::string("eyJyZWZyZXNoIjoieCJ9"), std::string(""),
                            b64(std::vector<std::uint8_t>(65536, 0xEE))}) {
    ASSERT_TRUE(is_null(call("keychain_set", {{"name", "tokens"}, {"value", value}})));
    const auto got = call("keychain_get", {{"name", "tokens"}});
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.value, Json(value));
  }
  // Both 65536 and 65537 bytes encode to 87384 characters (21846 groups of four), so the text
  // length cannot tell them apart: the limit applies to the decoded bytes.
  EXPECT_TRUE(is_code(call("keychain_set", {{"name", "tokens"},
                                            {"value", b64(std::vector<std::uint8_t>(65537, 1))}}),
                      ErrorCode::invalid_input));

  EXPECT_TRUE(is_null(call("keychain_delete", {{"name", "tokens"}})));
  EXPECT_FALSE(fs::exists(dir / "tokens.bin"));
  EXPECT_TRUE(is_null(call("keychain_delete", {{"name", "tokens"}})));  // already gone
  EXPECT_TRUE(is_null(call("keychain_get", {{"name", "tokens"}})));
  EXPECT_EQ(backend->size(), 1u);  // the device key stays
}

// A pending passwords recovery keeps its secret in an item of its own, beside the tokens.
TEST_F(KeychainCommandsTest, ThePendingRecoveryHasAnItemOfItsOwn) {
  ASSERT_TRUE(is_null(call("keychain_set", {{"name", "tokens"}, {"value", "dG9r"}})));
  ASSERT_TRUE(is_null(call("keychain_set", {{"name", "space-recovery"}, {"value", "c2Vj"}})));
  EXPECT_TRUE(fs::exists(dir / "space-recovery.bin"));
  EXPECT_EQ(call("keychain_get", {{"name", "space-recovery"}}).value, Json("c2Vj"));
  EXPECT_TRUE(is_null(call("keychain_delete", {{"name", "space-recovery"}})));
  EXPECT_TRUE(is_null(call("keychain_get", {{"name", "space-recovery"}})));
  // Deleting one item must leave the other readable.
  EXPECT_EQ(call("keychain_get", {{"name", "tokens"}}).value, Json("dG9r"));
}

TEST_F(KeychainCommandsTest, OnlyThePageItemsAndStrictPaddedBase64AreAccepted) {
  ASSERT_TRUE(is_null(call("keychain_set", {{"name", "tokens"}, {"value", "b2xk"}})));
  const auto before = testing::read_bytes(dir / "tokens.bin");
  const int reads = backend->reads;

  // Names must match exactly, including case, trailing spaces and slashes. "ext-pairings" has a
  // file of its own in the sealed folder, yet the page may not name it.
  for (const char* name : {"Tokens", "ext-pairings", "TOKENS", "tokens ", "", "../tokens", "space-recovery/", "Space-Recovery"}) {
    EXPECT_TRUE(is_code(call("keychain_get", {{"name", name}}), ErrorCode::invalid_input)) << name;
    EXPECT_TRUE(is_code(call("keychain_set", {{"name", name}, {"value", "YQ=="}}),
                        ErrorCode::invalid_input))
        << name;
    EXPECT_TRUE(is_code(call("keychain_delete", {{"name", name}}), ErrorCode::invalid_input))
        << name;
  }
  // Variations on "YQ==", the encoding of one byte, and other malformed texts. In "YR==" the
  // padding is right, but R is 17, binary 010001, and its low four bits belong to no byte; strict
  // decoding wants them zero, as in Q (010000).
  for (const char* value : {"YQ", "YQ=", "YQ===", "Y Q==", "YR==", "-_8=", "YWJj\n", "=YQ="}) {
    EXPECT_TRUE(is_code(call("keychain_set", {{"name", "tokens"}, {"value", value}}),
                        ErrorCode::invalid_input))
        << value;
  }
  EXPECT_EQ(backend->reads, reads);  // refused before the store was asked
  EXPECT_EQ(testing::read_bytes(dir / "tokens.bin"), before);
  EXPECT_FALSE(fs::exists(dir / "ext-pairings.bin"));
  EXPECT_EQ(call("keychain_get", {{"name", "tokens"}}).value, Json("b2xk"));
}

TEST_F(KeychainCommandsTest, AWrongSizedDeviceKeyMakesTheKeychainUnavailable) {
  ASSERT_TRUE(is_null(call("keychain_set", {{"name", "tokens"}, {"value", "b2xk"}})));
  // One byte either side of the 32 that a device key has.
  for (const std::size_t n : {std::size_t{31}, std::size_t{33}}) {
    auto fresh = testing::make_app();  // a new run, so the key is read again
    auto fresh_backend = testing::manage_fake_secret_stores(fresh->states(), dir);
    fresh_backend->plant(kService, "device-key-v1", std::vector<std::uint8_t>(n, 3));
    // The fixture's call would go to the first app, whose stores use another backend; this one
    // asks the fresh app.
    auto run = [&](const std::string& cmd, Json args) {
      return *fresh->invoke_and_wait("main", cmd, std::move(args));
    };
    EXPECT_EQ(run("keychain_available", Json::object()).value, Json(false)) << n;
    EXPECT_TRUE(
        is_code(run("keychain_get", {{"name", "tokens"}}), ErrorCode::keychain_unavailable));
    EXPECT_TRUE(is_code(run("keychain_set", {{"name", "tokens"}, {"value", "bmV3"}}),
                        ErrorCode::keychain_unavailable));
    // A key of the wrong size is reported, not replaced: the planted entry keeps its n bytes and
    // the sealed file stays in place.
    EXPECT_EQ(fresh_backend->entry(kService, "device-key-v1")->size(), n);
    EXPECT_TRUE(fs::exists(dir / "tokens.bin"));
  }
}

TEST_F(KeychainCommandsTest, SecretKeysRoundTripPerAccount) {
  EXPECT_TRUE(is_null(call("secret_key_get", {{"account", "alice@example.com"}})));
  EXPECT_TRUE(is_null(call("secret_key_delete", {{"account", "alice@example.com"}})));

  const std::string lower = b64({1, 0xA1, 0xB2});
  const std::string upper = b64({2, 0xC3});
  ASSERT_TRUE(
      is_null(call("secret_key_set", {{"account", "alice@example.com"}, {"value", lower}})));
  ASSERT_TRUE(
      is_null(call("secret_key_set", {{"account", "Alice@example.com"}, {"value", upper}})));
  // Accounts that differ only in case are separate, and neither set overwrote the other.
  EXPECT_EQ(call("secret_key_get", {{"account", "alice@example.com"}}).value, Json(lower));
  EXPECT_EQ(call("secret_key_get", {{"account", "Alice@example.com"}}).value, Json(upper));
  // One entry for each account and nothing else: these commands made no device key.
  EXPECT_EQ(backend->size(), 2u);
  // The entry name carries a 32-digit hexadecimal suffix instead of the account text, and the
  // entry holds the decoded bytes, not the base64.
  EXPECT_EQ(backend->entry(kService, "secret-key-v1-a6d955620bbdbd257ab7465cfd3f339b"),
            std::vector<std::uint8_t>({1, 0xA1, 0xB2}));

  EXPECT_TRUE(is_null(call("secret_key_delete", {{"account", "alice@example.com"}})));
  EXPECT_TRUE(is_null(call("secret_key_get", {{"account", "alice@example.com"}})));
  EXPECT_EQ(call("secret_key_get", {{"account", "Alice@example.com"}}).value, Json(upper));
}

TEST_F(KeychainCommandsTest, SecretKeyValuesAndAccountsOutsideTheirLimitsAreInvalid) {
  struct Case {
    const char* what;
    std::string account;
    std::string value;
    bool accepted;
  };
  const std::string ok_value = b64({1, 2, 3});
  // Control characters are refused by code point, not by byte. U+0085 is C2 85 in UTF-8 and is
  // refused, while the emoji's bytes 9F 94 91 also lie between 80 and 9F and are accepted. The two
  // literals of the unpadded case join into "AQIDAQ", six characters where eight with padding
  // would be needed.
  const Case cases[] = {
      {"256 bytes", "a", b64(std::vector<std::uint8_t>(256, 7)), true},
      {"257 bytes", "a", b64(std::vector<std::uint8_t>(257, 7)), false},
      {"empty value", "a", "", false},
      {"unpadded", "a",
       "AQID"
       "AQ",
       false},
      {"url alphabet", "a", "-_-_", false},
      {"320-byte account", std::string(320, 'a'), ok_value, true},
      {"321-byte account", std::string(321, 'a'), ok_value, false},
      {"empty account", "", ok_value, false},
      {"tab", "a\tb", ok_value, false},
      {"line feed", "a\nb", ok_value, false},
      {"U+0085", "a\xC2\x85", ok_value, false},
      {"e acute", "jos\xC3\xA9", ok_value, true},
      {"emoji", "\xF0\x9F\x94\x91", ok_value, true},
  };
  for (const auto& c : cases) {
    const auto set = call("secret_key_set", {{"account", c.account}, {"value", c.value}});
    if (c.accepted) {
      EXPECT_TRUE(is_null(set)) << c.what;
      EXPECT_EQ(call("secret_key_get", {{"account", c.account}}).value, Json(c.value)) << c.what;
    } else {
      EXPECT_TRUE(is_code(set, ErrorCode::invalid_input)) << c.what;
    }
  }
  // Counted after the accepted sets, so a refused get or delete that wrote to the backend would
  // show.
  const int writes = backend->writes;
  for (const char* account : {"", "a\tb", "a\xC2\x9F"}) {
    EXPECT_TRUE(is_code(call("secret_key_get", {{"account", account}}), ErrorCode::invalid_input));
    EXPECT_TRUE(
        is_code(call("secret_key_delete", {{"account", account}}), ErrorCode::invalid_input));
  }
  EXPECT_EQ(backend->writes, writes);
}

TEST_F(KeychainCommandsTest, AnUnreachableCredentialStoreIsKeychainUnavailable) {
  // No command has run yet, so no device key is cached and the outage shows at once; the exit test
  // below covers the cached case.
  backend->reachable = false;
  EXPECT_EQ(call("keychain_available").value, Json(false));
  EXPECT_TRUE(is_code(call("keychain_get", {{"name", "tokens"}}), ErrorCode::keychain_unavailable));
  EXPECT_TRUE(is_code(call("secret_key_get", {{"account", "a"}}), ErrorCode::keychain_unavailable));
  EXPECT_TRUE(is_code(call("secret_key_set", {{"account", "a"}, {"value", "AQ=="}}),
                      ErrorCode::keychain_unavailable));
  EXPECT_TRUE(
      is_code(call("secret_key_delete", {{"account", "a"}}), ErrorCode::keychain_unavailable));
  // Deleting the page's item is a file operation; it does not need the key.
  EXPECT_TRUE(is_null(call("keychain_delete", {{"name", "tokens"}})));
  backend->reachable = true;
  // An earlier failure is not remembered: the same app recovers once the backend can be reached.
  EXPECT_EQ(call("keychain_available").value, Json(true));
}

TEST(KeychainCommandsShell, ArgumentErrorsAndMissingStatesAreShellRefusals) {
  auto app = testing::make_app();  // the set-up hook has not run: no stores
  for (const char* cmd : {"keychain_available", "keychain_get", "secret_key_get"}) {
    // One argument object serves all three commands, since unknown keys are ignored; the refusal
    // therefore comes from the missing stores and not from a missing argument.
    const auto a = app->invoke_and_wait("main", cmd, {{"name", "tokens"}, {"account", "a"}});
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->ok);
    // No error code matches the text, which tells a shell refusal from one of the program's own
    // answers.
    EXPECT_FALSE(error_from_text(a->value.get<std::string>()).has_value()) << cmd << a->value;
  }
  testing::TempDir temp;
  testing::manage_fake_secret_stores(app->states(), temp.path());
  // Missing, of the wrong type, null, and a value without its name: these fail while the arguments
  // are read, before the item rules that answer invalid_input.
  const Json bad[] = {Json::object(), {{"name", 5}}, {{"name", nullptr}}, {{"value", "AA=="}}};
  for (const auto& args : bad) {
    const auto a = app->invoke_and_wait("main", "keychain_set", args);
    EXPECT_FALSE(a->ok);
    EXPECT_FALSE(error_from_text(a->value.get<std::string>()).has_value()) << args;
  }
  // An unknown extra key is ignored.
  const auto extra = app->invoke_and_wait("main", "keychain_get", {{"name", "tokens"}, {"x", 1}});
  EXPECT_TRUE(extra->ok);
}

TEST(KeychainCommandsSetup, TheSetUpHookManagesBothStoresWithoutTouchingThem) {
  testing::TempDir temp;
  const auto data = temp.path() / "data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);  // before any thread of the app exists
  auto app = testing::make_app();
  // Nothing was managed by hand here, so the stores found below come from start-up.
  ASSERT_EQ(app->start(), "");
  auto sealed = app->states().get<SealedStore>();
  ASSERT_NE(sealed, nullptr);
  EXPECT_EQ(sealed->dir(), data / "orvendal.morvalen.desktop" / "sealed");
  auto credentials = app->states().get<CredentialStore>();
  ASSERT_NE(credentials, nullptr);
  EXPECT_EQ(credentials->service(), "orvendal.morvalen.desktop");
  // The stores make their folder on their first write (the bridge's socket folder may
  // already be there).
  EXPECT_FALSE(fs::exists(data / "orvendal.morvalen.desktop" / "sealed"));
  ::unsetenv("XDG_DATA_HOME");
}

TEST_F(KeychainCommandsTest, TheExitPathWipesTheCachedDeviceKey) {
  ASSERT_EQ(app->start(), "");
  // Even with no tokens stored, this get loads the device key into the cache, which the next steps
  // rely on.
  ASSERT_TRUE(is_null(call("keychain_get", {{"name", "tokens"}})));
  // With the backend cut off, the cache is the one place the key can come from. Availability stays
  // true before the exit, and the get after it fails, which shows that the cache was emptied.
  backend->reachable = false;
  EXPECT_TRUE(call("keychain_available").value == Json(true));  // from the cache
  app->request_exit(0);
  // The exit request is carried out by the app's loop, so the loop is pumped until a status
  // appears.
  ASSERT_TRUE(app->pump_until([&] { return app->exit_status().has_value(); }));
  // The process ends without dropping its states; the key is no longer in them.
  EXPECT_EQ(app->states().get<SealedStore>()->get("tokens").status,
            to_status(ErrorCode::keychain_unavailable));
}

}  // namespace
}  // namespace morvalen

/*
 * Pins how an account becomes an entry name and what a store built on a backend answers. The name
 * tests need no store: they compare known hashes, then run a table of accepted and refused
 * accounts. The store test goes through one fake backend that it also holds itself, so it can look
 * at raw entries and cut the connection halfway. Its steps depend on each other: the entry stored
 * under y near the start is the one read back at the end.
 */
#include "secrets/credential_store.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_credential_backend.hpp"

namespace morvalen {
namespace {

TEST(SecretKeyEntryName, IsTheLabelledHashOfTheAccountAsGiven) {
  // Expected values from sha256sum over the label and the account.
  EXPECT_EQ(secret_key_entry_name("alice@example.com"),
            "secret-key-v1-a6d955620bbdbd257ab7465cfd3f339b");
  // One capital letter gives another name, so accounts are not case-folded before hashing.
  EXPECT_EQ(secret_key_entry_name("Alice@example.com"),
            "secret-key-v1-9c302e9c7a25f58612257c0333e980bd");
  // A leading blank counts too: nothing is trimmed.
  EXPECT_NE(secret_key_entry_name(" alice@example.com"),
            secret_key_entry_name("alice@example.com"));
}

TEST(SecretKeyEntryName, RefusesAccountsThatAreEmptyTooLongNotUtf8OrHoldControls) {
  struct Case {
    const char* what;
    std::string account;
    bool accepted;
  };
  // The limit counts bytes: 318 letters and a two-byte letter make 319 characters but 320 bytes,
  // and pass. The NUL row passes its length, since the literal alone would end at "a", a valid
  // account.
  const Case cases[] = {
      {"320 bytes", std::string(320, 'a'), true},
      {"320 bytes ending in a 2-byte letter", std::string(318, 'a') + "\xC3\xA9", true},
      {"321 bytes", std::string(321, 'a'), false},
      {"empty", "", false},
      {"e acute", "jos\xC3\xA9@example.com", true},
      {"emoji", "\xF0\x9F\x94\x91@example.com", true},
      {"no-break space U+00A0",
       "a\xC2\xA0"
       "b",
       true},
      {"tab", "a\tb", false},
      {"line feed", "a\nb", false},
      {"NUL", std::string("a\0b", 3), false},
      {"unit separator U+001F", "a\x1F", false},
      {"DEL", "a\x7F", false},
      {"next line U+0085", "a\xC2\x85", false},
      {"U+009F", "a\xC2\x9F", false},
      {"lone continuation byte", "a\x80", false},
      {"overlong slash", "a\xC0\xAF", false},
      {"overlong 3-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated sequence", "a\xE2\x82", false},
      {"320 bytes but the last sequence cut", std::string(319, 'a') + "\xC3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_key_entry_name(c.account).has_value(), c.accepted) << c.what;
  }
}

TEST(CredentialStore, KeepsOneEntryPerUserAndMapsEveryFailureToUnavailable) {
  auto backend = std::make_shared<testing::FakeCredentialBackend>();
  CredentialStore store("orvendal.morvalen.desktop", backend);
  // The zero inside a would cut the secret short if it were handled as a C string.
  const std::vector<std::uint8_t> a{1, 0, 2}, b{9};

  // A missing entry is a success without a secret, so callers must check both.
  auto missing = store.get("secret-key-v1-x");
  EXPECT_EQ(missing.status, kStatusOk);
  EXPECT_FALSE(missing.secret.has_value());
  EXPECT_EQ(store.remove("secret-key-v1-x"), kStatusOk);

  ASSERT_EQ(store.set("secret-key-v1-x", a), kStatusOk);
  ASSERT_EQ(store.set("secret-key-v1-y", b), kStatusOk);
  EXPECT_TRUE(store.get("secret-key-v1-x").secret->equals(a));
  EXPECT_TRUE(store.get("secret-key-v1-y").secret->equals(b));
  EXPECT_EQ(backend->entry("orvendal.morvalen.desktop", "secret-key-v1-x"), a);
  EXPECT_EQ(store.remove("secret-key-v1-x"), kStatusOk);
  EXPECT_FALSE(store.get("secret-key-v1-x").secret.has_value());

  backend->reachable = false;
  const Status unavailable = to_status(ErrorCode::keychain_unavailable);
  EXPECT_EQ(store.get("secret-key-v1-y").status, unavailable);
  // This carries a while the entry holds b, so the final read would reveal a write that got
  // through.
  EXPECT_EQ(store.set("secret-key-v1-y", a), unavailable);
  EXPECT_EQ(store.remove("secret-key-v1-y"), unavailable);
  // Nothing is cached: the store answers again once it is reachable.
  backend->reachable = true;
  EXPECT_TRUE(store.get("secret-key-v1-y").secret->equals(b));
}

}  // namespace
}  // namespace morvalen

/*
 * Calls the bridge's commands as the main window's page does and checks the answer, the shared
 * ExtBridgeState behind it and the notices meant for the extensions. A command goes through
 * invoke_and_wait to the state, which saves through its pairing store, calls the notifier and
 * publishes notices to subscribers. Most tests put a state over an in-memory store in place before
 * the app starts; the last one leaves the bridge state to the app and uses the sealed store on
 * disk.
 */
#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "bridge/ext_bridge_state.hpp"
#include "common/base64.hpp"
#include "fakes/fake_secret_stores.hpp"
#include "memory_pairing_store.hpp"
#include "ssh_agent/temp_folder.hpp"

namespace morvalen::bridge {
namespace {

using shell::Json;
using Wire = nlohmann::json;  // what the extensions are sent

// Member order matters: the folder is declared before the app and so outlives it, and io is
// declared before the receiver that was subscribed with its executor.
class BridgeCommands : public ::testing::Test {
 protected:
  // The state is managed before start(), because a second state of a type already managed is
  // refused. The subscription comes last, so notices() sees only what a test causes. EXPECT is
  // used because gtest's ASSERT macros cannot be used in a constructor.
  BridgeCommands() {
    ::morvalen::testing::manage_fake_secret_stores(app->states(), folder.path() / "sealed");
    auto s = std::make_unique<testing::MemoryPairingStore>();
    // The state takes ownership of the store in the next step; this raw pointer stays valid as
    // long as the state lives and lets a test set the load and save results.
    store = s.get();
    state = std::make_shared<ExtBridgeState>(std::move(s), notifier);
    app->states().manage(state);
    EXPECT_EQ(app->start(), "");
    listen = state->notices().subscribe(io.get_executor());
  }

  // Folds both outcomes into one value to compare: a success gives its value, which is null for
  // commands that return nothing, and a refusal gives {"error": ...}. A missing answer also gives
  // null, but the expectation has already failed by then.
  Json call(const std::string& name, Json args) {
    const auto answer = app->invoke_and_wait("main", name, std::move(args));
    EXPECT_TRUE(answer) << name;
    if (!answer) return nullptr;
    return answer->ok ? answer->value : Json{{"error", answer->value}};
  }
  // Collects the published notices in order. next() waits when nothing is queued, so the 20 ms
  // limit on the loop is what ends the collecting.
  std::vector<Wire> notices() {
    std::vector<Wire> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (auto n = co_await listen->next()) out.push_back(*n);
        },
        asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
    return out;
  }

  ::morvalen::testing::TempRuntimeFolder folder;
  std::unique_ptr<shell::HeadlessApp> app = ::morvalen::testing::make_app();
  std::shared_ptr<testing::CountingNotifier> notifier =
      std::make_shared<testing::CountingNotifier>();
  testing::MemoryPairingStore* store = nullptr;
  std::shared_ptr<ExtBridgeState> state;
  asio::io_context io;
  std::shared_ptr<NoticeReceiver> listen;
};

// What call() gives when a command refuses its input.
const Json kInvalid = {{"error", "invalid_input"}};

// Standard base64 with padding of n equal bytes. The default 32 bytes give 44 characters ending in
// one "=".
std::string padded(std::uint8_t fill, std::size_t n = 32) {
  return base64_encode(std::vector<std::uint8_t>(n, fill), Base64Form::standard);
}

TEST_F(BridgeCommands, UnlockKeysTakesOnlyPaddedThirtyTwoByteKeysOfAUser) {
  // 0xfb is chosen because three such bytes encode to "+/v7" in the standard alphabet and "-_v7"
  // in the URL one, so the two forms really differ. A fill of 1 would give the same characters in
  // both.
  const std::string url =
      base64_encode(std::vector<std::uint8_t>(32, 0xfb), Base64Form::url_nofill);
  const std::string nofill =
      base64_encode(std::vector<std::uint8_t>(32, 0xfb), Base64Form::standard_nofill);
  // The 31-byte key also encodes to 44 characters, ending in "==", so the length of the text alone
  // cannot tell it from a good key. The last row carries no keys at all: the user id is checked
  // even then.
  const struct {
    const char* name;
    Json args;
  } refused[] = {
      {"unpadded", {{"userId", "u"}, {"codes", nofill}, {"passwords", nullptr}}},
      {"url-safe", {{"userId", "u"}, {"codes", url}, {"passwords", nullptr}}},
      {"31 bytes", {{"userId", "u"}, {"codes", padded(1, 31)}, {"passwords", nullptr}}},
      {"a key without a user", {{"userId", nullptr}, {"codes", padded(1)}, {"passwords", nullptr}}},
      {"a user id with a dot", {{"userId", "a.b"}, {"codes", padded(1)}, {"passwords", nullptr}}},
      {"a user id of 129",
       {{"userId", std::string(129, 'a')}, {"codes", nullptr}, {"passwords", nullptr}}},
  };
  for (const auto& c : refused) EXPECT_EQ(call("ext_unlock_keys", c.args), kInvalid) << c.name;
  EXPECT_FALSE(state->holds_key("codes"));

  // The two keys have different fills, so reading back 2 for passwords shows that they were not
  // swapped.
  EXPECT_EQ(
      call("ext_unlock_keys", {{"userId", "u"}, {"codes", padded(1)}, {"passwords", padded(2)}}),
      nullptr);
  EXPECT_TRUE(state->space_key("u", "passwords").key->equals(std::vector<std::uint8_t>(32, 2)));
  // A null user with null keys is how the page locks: the held keys and the user go together.
  EXPECT_EQ(
      call("ext_unlock_keys", {{"userId", nullptr}, {"codes", nullptr}, {"passwords", nullptr}}),
      nullptr);
  EXPECT_FALSE(state->current_user());
  // One notice for the lock, naming both spaces that held a key. The refused calls and the unlock
  // sent none.
  EXPECT_EQ(notices(),
            std::vector<Wire>{Wire({{"t", "locked"}, {"spaces", {"codes", "passwords"}}})});
}

TEST_F(BridgeCommands, PairingsAreListedWithTheirSpacesAndWhetherTheAccountIsTheHeldOne) {
  const auto a = state->create_pairing("o", "u1", "e", "Chrome").pairing->id;
  const auto b = state->create_pairing("o", "u2", "e", "Firefox").pairing->id;
  // Passwords are stored before codes, yet the list below gives codes first: the order of the
  // spaces does not follow the order of enrolment.
  ASSERT_EQ(state->store_enrolled_blob(a, "passwords", std::vector<std::uint8_t>{1}), kStatusOk);
  ASSERT_EQ(state->store_enrolled_blob(a, "codes", std::vector<std::uint8_t>{2}), kStatusOk);
  auto list = call("ext_pairings", Json::object());
  EXPECT_EQ(list["available"], true);
  ASSERT_EQ(list["pairings"].size(), 2u);
  EXPECT_EQ(list["pairings"][0]["id"], a);
  EXPECT_EQ(list["pairings"][0]["spaces"], Json({"codes", "passwords"}));
  EXPECT_EQ(list["pairings"][1]["lastUsedAt"], nullptr);
  EXPECT_EQ(list["pairings"][0]["sameAccount"], false);  // locked
  // Collects the keys in iteration order, to pin the order of the fields in the answer. The
  // expected order is not alphabetical, and comparing single values would not show a change in it.
  const auto keys = [](const Json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.emplace_back(item.key());
    return out;
  };
  EXPECT_EQ(keys(list), (std::vector<std::string>{"available", "enabled", "signinEnabled", "pairings"}));
  EXPECT_EQ(keys(list["pairings"][0]), (std::vector<std::string>{"id", "browser", "createdAt",
                                                                 "lastUsedAt", "spaces", "sameAccount"}));
  // Holding u2's codes key alone is enough to make u2 the current account, so only the second
  // pairing becomes sameAccount.
  call("ext_unlock_keys", {{"userId", "u2"}, {"codes", padded(1)}, {"passwords", nullptr}});
  list = call("ext_pairings", Json::object());
  EXPECT_EQ(list["pairings"][0]["sameAccount"], false);
  EXPECT_EQ(list["pairings"][1]["sameAccount"], true);
  EXPECT_EQ(list["pairings"][1]["id"], b);

  // An id of 33 characters is refused as malformed, while a well-formed id that matches no pairing
  // is answered as a success, just like a real revocation.
  EXPECT_EQ(call("ext_pairing_revoke", {{"id", std::string(33, 'a')}}), kInvalid);
  EXPECT_EQ(call("ext_pairing_revoke", {{"id", std::string(32, 'a')}}), nullptr);
  EXPECT_EQ(call("ext_pairing_revoke", {{"id", b}}), nullptr);
  EXPECT_EQ(call("ext_pairings", Json::object())["pairings"].size(), 1u);
}

// Listing still succeeds when the store cannot be loaded, with available false and both switches
// shown as off. Changing a switch answers with the store's error instead.
TEST_F(BridgeCommands, AStoreThatCannotBeReadIsReportedAsUnavailable) {
  store->load_status = to_status(ErrorCode::keychain_unavailable);
  EXPECT_EQ(call("ext_pairings", Json::object()), Json({{"available", false},
                                                        {"enabled", false},
                                                        {"signinEnabled", false},
                                                        {"pairings", Json::array()}}));
  EXPECT_EQ(call("ext_unlock_set_enabled", {{"enabled", false}}),
            Json({{"error", "keychain_unavailable"}}));
}

TEST_F(BridgeCommands, SwitchingUnlockOffForgetsEveryPairingAndTellsTheExtensions) {
  std::vector<std::string> ids;
  for (const char* user : {"u1", "u2", "u3"}) {
    ids.push_back(state->create_pairing("o", user, "e", "Edge").pairing->id);
  }
  // Creating the pairings may already have called the notifier, so only the difference counts.
  // Each switch adds one call, however many pairings are forgotten.
  const int before = notifier->changed;
  EXPECT_EQ(call("ext_signin_set_enabled", {{"enabled", false}}), nullptr);
  EXPECT_EQ(call("ext_unlock_set_enabled", {{"enabled", false}}), nullptr);
  EXPECT_EQ(notifier->changed, before + 2);
  // One revoked notice for each pairing, in the order they were created. Switching sign-in off
  // sends none.
  std::vector<Wire> expected;
  for (const auto& id : ids) expected.push_back({{"t", "revoked"}, {"pairingId", id}});
  EXPECT_EQ(notices(), expected);
  // Switching unlock on again does not bring the forgotten pairings back.
  EXPECT_EQ(call("ext_unlock_set_enabled", {{"enabled", true}}), nullptr);
  const auto list = call("ext_pairings", Json::object());
  EXPECT_EQ(list["enabled"], true);
  EXPECT_EQ(list["signinEnabled"], false);  // untouched by the unlock switch
  EXPECT_TRUE(list["pairings"].empty());
  // A failing save keeps the change in memory and reports the store's error.
  store->save_status = to_status(ErrorCode::io);
  EXPECT_EQ(call("ext_signin_set_enabled", {{"enabled", true}}), Json({{"error", "io"}}));
  EXPECT_TRUE(state->signin_allowed().value);
}

TEST_F(BridgeCommands, AnswersReachOnlyTheWaitingPromptOfTheirIdOnce) {
  asio::io_context loop;
  // Puts a prompt with the given id into a slot, under the slot's mutex, and returns the channel
  // its answer will arrive on. The loop is never run: the tests read the channel directly with
  // take().
  const auto waiting = [&](auto& slot, std::uint64_t id) {
    using Channel = typename std::remove_reference_t<decltype(slot)>::Channel;
    auto channel = std::make_shared<Channel>(std::make_shared<asio::steady_timer>(loop));
    std::lock_guard lock(slot.mutex);
    slot.pending = {id, channel};
    return channel;
  };
  const std::string key = padded(9);
  const Json good = {{"grantId", "g-1"}, {"userId", "user-1"}, {"email", "ana@example.org"},
                     {"wrapKey", key}};

  // With request 4 waiting, an answer for 3 finds no prompt and gives false, the first answer for
  // 4 is delivered, and a repeat for 4 gives false because the prompt has been used up.
  auto pair = waiting(state->pair_slot(), 4);
  EXPECT_EQ(call("ext_pair_answer", {{"requestId", 3}, {"allow", true}}), false);
  EXPECT_EQ(call("ext_pair_answer", {{"requestId", 4}, {"allow", true}}), true);
  EXPECT_EQ(call("ext_pair_answer", {{"requestId", 4}, {"allow", true}}), false);
  EXPECT_EQ(pair->take(), std::optional<bool>(true));

  auto signin = waiting(state->signin_slot(), 2);
  // A grant that breaks a rule is refused and the prompt keeps waiting.
  for (const auto& [name, value] : {std::pair{"wrapKey", Json(key.substr(0, 43))},
                                    std::pair{"email", Json("ana example.org")},
                                    std::pair{"userId", Json("user/1")},
                                    std::pair{"grantId", Json(std::string(65, 'g'))}}) {
    // Each round breaks one field of a good grant. Cutting the key to 43 characters removes just
    // its "=", so the padding is required here too.
    Json bad = good;
    bad[name] = value;
    EXPECT_EQ(call("ext_signin_answer", {{"requestId", 2}, {"grant", bad}, {"code", nullptr}}),
              kInvalid)
        << name;
  }
  Json missing = good;
  missing.erase("email");
  const auto refused = app->invoke_and_wait(
      "main", "ext_signin_answer", {{"requestId", 2}, {"grant", missing}, {"code", nullptr}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_NE(refused->value, "invalid_input");  // the shell's refusal of a missing argument
  // A true here shows that the refused grants did not use up request 2. The grant also wins over
  // the "denied" code sent with it.
  EXPECT_EQ(call("ext_signin_answer", {{"requestId", 2}, {"grant", good}, {"code", "denied"}}),
            true);
  const auto answer = signin->take();
  ASSERT_TRUE(answer && answer->grant);
  EXPECT_EQ(answer->grant->email, "ana@example.org");
  // The key arrives decoded: 44 characters of text have become 32 bytes, each of them 9.
  EXPECT_EQ(answer->grant->wrap_key.span().size(), 32u);
  EXPECT_EQ(answer->grant->wrap_key.span()[0], 9);

  // Without a grant the code decides; switching sign-in off fails a waiting prompt.
  signin = waiting(state->signin_slot(), 3);
  EXPECT_EQ(call("ext_signin_answer", {{"requestId", 3}, {"grant", nullptr}, {"code", "denied"}}),
            true);
  EXPECT_EQ(signin->take()->kind, SigninAnswer::Kind::denied);
  // Switching sign-in off answers the waiting prompt itself, so the page's later answer to request
  // 4 finds nothing and gives false.
  signin = waiting(state->signin_slot(), 4);
  EXPECT_EQ(call("ext_signin_set_enabled", {{"enabled", false}}), nullptr);
  EXPECT_EQ(signin->take()->kind, SigninAnswer::Kind::failed);
  EXPECT_EQ(call("ext_signin_answer", {{"requestId", 4}, {"grant", nullptr}, {"code", nullptr}}),
            false);
}

}  // namespace
}  // namespace morvalen::bridge

namespace morvalen::bridge {
namespace {

// No bridge state is managed by the test here, so the command works on the one the app has.
// Switching sign-in off forces a save, and the saved item is then looked up through the keychain's
// own store.
TEST(BridgeSetUp, ThePairingStoreSharesTheKeychainStoresFolderAndCredentials) {
  ::morvalen::testing::TempRuntimeFolder folder;
  auto app = ::morvalen::testing::make_app();
  auto backend =
      ::morvalen::testing::manage_fake_secret_stores(app->states(), folder.path() / "sealed");
  ASSERT_EQ(app->start(), "");
  const auto answer =
      app->invoke_and_wait("main", "ext_signin_set_enabled", shell::Json{{"enabled", false}});
  ASSERT_TRUE(answer && answer->ok);
  const auto store = app->states().get<SealedStore>();
  EXPECT_TRUE(std::filesystem::exists(store->item_path(kPairingsItem)));
  // Readable by the keychain's store: the same device key in the same (fake) keyring.
  const auto item = store->get(kPairingsItem);
  ASSERT_TRUE(item.value);
  EXPECT_NE(item.value->text().find("\"signinEnabled\":false"), std::string::npos);
}

}  // namespace
}  // namespace morvalen::bridge

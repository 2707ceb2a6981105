// Pairing and sign-in requests that wait for the user's answer.

#include <gtest/gtest.h>

#include <thread>

#include "bridge/ext_bridge_state.hpp"
#include "bridge/ext_commands.hpp"
#include "bridge/ext_crypto.hpp"
#include "bridge/ext_protocol.hpp"
#include "common/base64.hpp"
#include "memory_pairing_store.hpp"

namespace morvalen::bridge {
namespace {

using namespace std::chrono_literals;
using testing::MemoryPairingStore;

// One prompt event, kept in order of arrival. Only sign-in requests set consent; the other kinds
// leave it false.
struct Event {
  std::string kind;
  std::uint64_t id = 0;
  bool consent = false;
};

// Keeps the prompt events in one list so that tests can check their order, and counts
// pairings_changed apart so that it does not shift the indexes into that list.
class RecordingNotifier final : public ExtBridgeNotifier {
 public:
  void pair_request(std::uint64_t id, const std::string&) override {
    events.push_back({"pair", id});
  }
  void pair_cancel(std::uint64_t id) override { events.push_back({"pair-cancel", id}); }
  void pairings_changed() override { ++changed; }
  void signin_request(std::uint64_t id, const std::string&, const std::string&,
                      bool consent) override {
    events.push_back({"signin", id, consent});
  }
  void signin_cancel(std::uint64_t id) override { events.push_back({"signin-cancel", id}); }
  // Compares the whole kind, so "pair" does not count "pair-cancel".
  std::size_t count(std::string_view kind) const {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
  }
  std::vector<Event> events;
  int changed = 0;
};

// The extension's long-term key; its signatures have the same form as the desktop's.
struct Extension {
  // Must stay declared before pub, which is computed from it: members are initialised in the order
  // of their declaration.
  DesktopKey key = *new_desktop_key();
  std::string pub = spki_b64url(key.pub);
  std::string sign(std::string_view kind, std::initializer_list<std::string_view> fields) const {
    return *desktop_sign(key, signed_message(kind, fields));
  }
};

// The private half is dropped at once, so the tests can check the signature over a key wrapped for
// this point but cannot open it.
std::string point_text() { return base64_encode(new_desktop_key()->pub, Base64Form::url_nofill); }

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One connection with its latest reply. The running flow refers to c and message inside it, so a
// Conn must stay in place until its flow has ended.
struct Conn {
  BridgeConnection c;
  Json message;  // the flow reads it while it waits
  std::optional<BridgeResult> result;
  bool done() const { return result.has_value(); }
  // Gives "none" while no reply is in, and an empty string for a reply that carries no code, such
  // as a success.
  std::string code() const { return result ? result->body.value("code", "") : "none"; }
};

class Prompts : public ::testing::Test {
 protected:
  Prompts() {
    auto s = std::make_unique<MemoryPairingStore>();
    store = s.get();
    state = std::make_unique<ExtBridgeState>(std::move(s), notifier);
    // In order: the limit of a pairing prompt, of a consent sign-in prompt and of a paired one,
    // then the hold after a refusal. Ten seconds outlast the 5 s that run_until waits, so a prompt
    // times out only where a test lowers its limit.
    state->set_prompt_times({10s, 10s, 10s, 60s});
    hold_keys("user-1");
  }

  void hold_keys(const std::string& user) {
    // Only the codes key is given, which is enough to make this the current user.
    state->set_unlocked_keys(user, SecureBuffer(std::vector<std::uint8_t>(32, 7)), std::nullopt);
  }

  // Gets a fresh nonce, which the connection remembers. A nonce is spent by the request that uses
  // it, so each request is built right after such a call. The origin is set on first use and then
  // stays.
  std::string status(Conn& conn) {
    if (!conn.c.origin) conn.c.origin = origin;
    const auto r = handle_bridge_message_now(*state, conn.c, Json{{"t", "status"}, {"id", 1u}});
    EXPECT_TRUE(r->body.contains("nonce")) << r->body.dump();
    return r->body.at("nonce").get<std::string>();
  }

  void send(Conn& conn, Json message) {
    // The old result goes first, or done() would be true at once with the previous reply. The
    // message is moved into conn because the coroutine still reads it after this function has
    // returned.
    conn.result.reset();
    conn.message = std::move(message);
    asio::co_spawn(io, handle_bridge_message(*state, conn.c, conn.message),
                   [&conn](std::exception_ptr e, BridgeResult r) {
                     // An exception leaves result empty, so it shows up as a run_until that waits
                     // in vain for done().
                     if (!e) conn.result = std::move(r);
                   });
    // The condition is false on purpose: this just gives the flow 5 ms to get going. Callers still
    // wait with run_until for the prompt or reply they need.
    run_until([] { return false; }, 5ms);
  }

  // Runs the context in short slices on the calling thread and tests the condition between them,
  // so handlers and checks do not overlap. The result is the condition's value at the end, which
  // is false if the limit passed first.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // A context that ran out of work counts as stopped, and further runs would return at once;
      // restart clears that.
      io.restart();
      io.run_for(2ms);
    }
    return done();
  }

  // Builds a request that passes the checks. The signature covers nonce, origin, user, key and
  // browser in this order, so a test that edits one of these fields afterwards also breaks the
  // signature, which matters only if no earlier check refuses the message.
  Json pair_request(Conn& conn, const Extension& ext, const std::string& user = "user-1",
                    const std::string& browser = "Chrome") {
    const std::string nonce = status(conn);
    last_nonce = nonce;
    return {{"t", "pair"},
            {"id", 2u},
            {"userId", user},
            {"extPub", ext.pub},
            {"browser", browser},
            {"sig", ext.sign("pair", {nonce, origin, user, ext.pub, browser})}};
  }

  // Without a pairing id the signed text has "-" in its place, so an id added to the message later
  // does not match the signature. The nonce and eph are kept for checking the signatures in the
  // reply.
  Json signin_request(Conn& conn, const Extension& ext,
                      const std::optional<std::string>& pairing_id = std::nullopt) {
    const std::string nonce = status(conn);
    last_nonce = nonce;
    eph = point_text();
    Json m{{"t", "signin"},
           {"id", 3u},
           {"extPub", ext.pub},
           {"browser", "Firefox"},
           {"ephPub", eph},
           {"sig", ext.sign("signin", {nonce, origin, pairing_id ? *pairing_id : "-", ext.pub,
                                       "Firefox", eph})}};
    if (pairing_id) m["pairingId"] = *pairing_id;
    return m;
  }

  // A pairing made by letting a pair request through.
  std::string pair(const Extension& ext) {
    Conn conn;
    send(conn, pair_request(conn, ext));
    // Waits for any event at all, so the list has to be empty before pair() is called.
    EXPECT_TRUE(run_until([&] { return !notifier->events.empty(); }));
    EXPECT_TRUE(answer_pair(*state, notifier->events.back().id, true));
    EXPECT_TRUE(run_until([&] { return conn.done(); }));
    // Only the list is cleared. The prompt ids and the changed count go on, so a test that begins
    // with pair() starts with changed at 1.
    notifier->events.clear();
    return conn.result->body.value("pairingId", "");
  }

  // An answer whose defaults suit user-1; the tests replace one part at a time to make it fail.
  static SigninAnswer grant(std::string grant_id, std::string user = "user-1",
                            std::string email = "ana@example.org") {
    return {SigninAnswer::Kind::grant,
            SigninGrant{std::move(grant_id), std::move(user), std::move(email),
                        SecureBuffer(std::vector<std::uint8_t>(32, 9))}};
  }
  // 32 bytes is the length the flow accepts; other lengths serve as bad ids.
  static std::string grant_id(std::size_t n = 32) {
    return base64_encode(std::vector<std::uint8_t>(n, 5), Base64Form::url_nofill);
  }

  asio::io_context io;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  MemoryPairingStore* store = nullptr;
  std::unique_ptr<ExtBridgeState> state;
  // The same text goes on the connection and into the signatures, which must agree. at() throws if
  // the list has fewer than two entries.
  std::string origin = allowed_origins().at(1);
  std::string last_nonce, eph;
};

TEST_F(Prompts, AnAllowedPairingIsStoredAndItsReplySignedByTheNewDesktopKey) {
  Extension ext;
  Conn conn;
  send(conn, pair_request(conn, ext));
  ASSERT_TRUE(run_until([&] { return !notifier->events.empty(); }));
  EXPECT_EQ(notifier->events[0].kind, "pair");
  EXPECT_EQ(notifier->events[0].id, 1u);
  EXPECT_FALSE(conn.done());  // waits for the user
  EXPECT_FALSE(answer_pair(*state, 2, true));  // another id reaches nobody
  EXPECT_TRUE(answer_pair(*state, 1, true));
  EXPECT_FALSE(answer_pair(*state, 1, true));  // the same answer twice: delivered once
  ASSERT_TRUE(run_until([&] { return conn.done(); }));

  const Json& r = conn.result->body;
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["t"], "paired");
  EXPECT_EQ(r["id"], 2);
  const std::string id = r["pairingId"], desktop_pub = r["desktopPub"];
  // The reply is verified with the key it carries itself. The comparison with the stored secret
  // further down shows that this key really belongs to the new pairing.
  EXPECT_TRUE(verify_ext_signature(
      desktop_pub, signed_message("paired", {last_nonce, id, desktop_pub, ext.pub}), r["sig"].get<std::string>()));
  const auto stored = state->find_pairing(id, origin);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->user_id, "user-1");
  EXPECT_EQ(stored->ext_pub, ext.pub);
  EXPECT_EQ(spki_b64url(desktop_key_from_text(stored->desktop_sk.text())->pub), desktop_pub);
  EXPECT_EQ(notifier->changed, 1);
  EXPECT_EQ(notifier->count("pair-cancel"), 0u);  // the answer took the request out
  EXPECT_FALSE(conn.c.nonce);                     // spent
}

TEST_F(Prompts, PairRequestsAreCheckedInOrderBeforeAnyPrompt) {
  Extension ext;
  struct Case {
    const char* name;
    std::function<void(Json&, Conn&)> change;
    const char* code;
  };
  // Each case spoils one thing in a request that is otherwise in order, so the code tells which
  // check caught it. "Edge" is a known browser, so the last case passes the checks of form and
  // fails only on the signature, which was made for "Chrome".
  const std::vector<Case> cases = {
      {"no challenge", [](Json&, Conn& c) { c.c.nonce.reset(); }, "bad_nonce"},
      {"user id with a dot", [](Json& m, Conn&) { m["userId"] = "user.1"; }, "bad_request"},
      {"user id missing", [](Json& m, Conn&) { m.erase("userId"); }, "bad_request"},
      {"unknown browser", [](Json& m, Conn&) { m["browser"] = "Safari"; }, "bad_request"},
      {"extPub not a key",
       [](Json& m, Conn&) { m["extPub"] = base64_encode(bytes("not a key"), Base64Form::url_nofill); },
       "bad_request"},
      {"padded signature", [](Json& m, Conn&) { m["sig"] = m["sig"].get<std::string>() + "=="; },
       "bad_request"},
      {"signature of another browser", [](Json& m, Conn&) { m["browser"] = "Edge"; }, "bad_signature"},
  };
  for (const auto& c : cases) {
    Conn conn;
    Json m = pair_request(conn, ext);
    c.change(m, conn);
    send(conn, m);
    ASSERT_TRUE(run_until([&] { return conn.done(); })) << c.name;
    EXPECT_EQ(conn.code(), c.code) << c.name;
  }
  {  // Keys of another account, then none at all.
    Conn conn;
    // Properly signed for user-2 while the state holds the keys of user-1. After lock() no keys
    // are held for anyone, and the reply changes to locked.
    Json m = pair_request(conn, ext, "user-2");
    send(conn, m);
    ASSERT_TRUE(run_until([&] { return conn.done(); }));
    EXPECT_EQ(conn.code(), "user_mismatch");
    state->lock();
    Json again = pair_request(conn, ext);
    send(conn, again);
    ASSERT_TRUE(run_until([&] { return conn.done(); }));
    EXPECT_EQ(conn.code(), "locked");
  }
  {  // Switched off wins over a bad signature.
    ASSERT_EQ(set_unlock_enabled(*state, false), kStatusOk);
    Conn conn;
    Json m = pair_request(conn, ext);
    // The signature was made for "Chrome", so this request would get bad_signature if the switch
    // were looked at later.
    m["browser"] = "Edge";
    send(conn, m);
    ASSERT_TRUE(run_until([&] { return conn.done(); }));
    EXPECT_EQ(conn.code(), "disabled");
  }
  EXPECT_TRUE(notifier->events.empty());
}

TEST_F(Prompts, ARefusalAndATimeOutBothAnswerDeniedAndHoldOffTheNextPrompt) {
  // The prompt waits long enough to be answered however slow the machine; the hold is over
  // once its time has passed since the answer went out, which is after the hold began.
  constexpr auto hold = 3s;
  state->set_prompt_times({10s, 10s, 10s, hold});
  Extension ext;
  Conn conn;
  // Refused.
  send(conn, pair_request(conn, ext));
  ASSERT_TRUE(run_until([&] { return notifier->events.size() == 1; }));
  EXPECT_TRUE(answer_pair(*state, 1, false));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  const auto refused = std::chrono::steady_clock::now();
  EXPECT_EQ(conn.code(), "denied");
  // Within the hold: denied at once, without a prompt.
  send(conn, pair_request(conn, ext));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_EQ(conn.code(), "denied");
  // The reply is the same as for a refusal; only the unchanged number of events shows that no
  // prompt was made.
  EXPECT_EQ(notifier->events.size(), 1u);
  // After it: a new prompt, with the next id; left alone, it times out.
  std::this_thread::sleep_until(refused + hold + 100ms);
  state->set_prompt_times({150ms, 10s, 10s, hold});
  send(conn, pair_request(conn, ext));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_EQ(conn.code(), "denied");
  // These are prompt 1, prompt 2 and the cancel of prompt 2. The user's refusal sent no cancel,
  // and the request denied during the hold used up no id.
  ASSERT_EQ(notifier->events.size(), 3u);
  EXPECT_EQ(notifier->events[1].kind, "pair");
  EXPECT_EQ(notifier->events[1].id, 2u);
  EXPECT_EQ(notifier->events[2].kind, "pair-cancel");
  EXPECT_EQ(notifier->events[2].id, 2u);
  EXPECT_FALSE(answer_pair(*state, 2, true));  // too late
  // The time-out started a hold too.
  send(conn, pair_request(conn, ext));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_EQ(conn.code(), "denied");
  EXPECT_EQ(notifier->events.size(), 3u);
  EXPECT_FALSE(store->bytes.has_value());  // no pairing was ever stored
}

TEST_F(Prompts, WhileOnePromptWaitsEveryOtherRequestOfItsKindIsBusy) {
  // Two different extension keys on two connections: the open prompt blocks everybody, not just
  // the extension that caused it.
  Extension a, b;
  Conn first, second;
  send(first, pair_request(first, a));
  ASSERT_TRUE(run_until([&] { return notifier->events.size() == 1; }));
  send(second, pair_request(second, b));
  ASSERT_TRUE(run_until([&] { return second.done(); }));
  EXPECT_EQ(second.code(), "busy");
  EXPECT_EQ(notifier->events.size(), 1u);
  // The other kind has its own slot and counter.
  Conn signin;
  send(signin, signin_request(signin, b));
  ASSERT_TRUE(run_until([&] { return notifier->events.size() == 2; }));
  EXPECT_EQ(notifier->events[1].kind, "signin");
  EXPECT_EQ(notifier->events[1].id, 1u);
  // Both prompts have id 1, so it is the function called, not the id, that picks the slot.
  EXPECT_TRUE(answer_pair(*state, 1, true));
  EXPECT_TRUE(answer_signin(*state, 1, {SigninAnswer::Kind::failed, std::nullopt}));
  ASSERT_TRUE(run_until([&] { return first.done() && signin.done(); }));
  EXPECT_EQ(first.result->body["t"], "paired");
  EXPECT_EQ(signin.code(), "failed");
}

TEST_F(Prompts, AnAllowedPairingStillNeedsTheKeysAndAFreePlace) {
  Extension ext;
  {  // Locked while the prompt was open.
    Conn conn;
    send(conn, pair_request(conn, ext));
    ASSERT_TRUE(run_until([&] { return notifier->events.size() == 1; }));
    // The check before the prompt has already passed, so the flow must look at the keys again once
    // the answer is in.
    state->lock();
    EXPECT_TRUE(answer_pair(*state, 1, true));
    ASSERT_TRUE(run_until([&] { return conn.done(); }));
    EXPECT_EQ(conn.code(), "locked");
  }
  hold_keys("user-1");
  // Sixteen different origins fill the list without leaving a pairing that the request below could
  // replace.
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(state->create_pairing("moz-extension://other-" + std::to_string(i) + "/", "user-1",
                                      ext.pub, "Firefox")
                    .pairing);
  }
  Conn conn;
  send(conn, pair_request(conn, ext));
  // The prompt opens even though the list is full: the limit is met only when the pairing is made,
  // after the answer.
  ASSERT_TRUE(run_until([&] { return notifier->events.size() == 2; }));
  EXPECT_TRUE(answer_pair(*state, 2, true));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_EQ(conn.code(), "busy");
}

TEST_F(Prompts, SwitchingUnlockOffRefusesTheWaitingPairingWithoutACancel) {
  Extension ext;
  Conn conn;
  send(conn, pair_request(conn, ext));
  ASSERT_TRUE(run_until([&] { return notifier->events.size() == 1; }));
  // Switching off ends the waiting request as denied and empties its slot, which is why the answer
  // below finds nobody.
  ASSERT_EQ(set_unlock_enabled(*state, false), kStatusOk);
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_EQ(conn.code(), "denied");
  EXPECT_EQ(notifier->count("pair-cancel"), 0u);
  EXPECT_FALSE(answer_pair(*state, 1, true));
}

TEST_F(Prompts, AGrantedConsentSignInCreatesAPairingAndWrapsTheAccountKey) {
  Extension ext;
  Conn conn;
  send(conn, signin_request(conn, ext));
  ASSERT_TRUE(run_until([&] { return notifier->events.size() == 1; }));
  // No pairing id was sent, so the prompt asks for consent, and the pairing is made only after the
  // grant.
  EXPECT_TRUE(notifier->events[0].consent);
  EXPECT_TRUE(answer_signin(*state, 1, grant(grant_id())));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  const Json& r = conn.result->body;
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["t"], "signin");
  EXPECT_EQ(r["userId"], "user-1");
  EXPECT_EQ(r["email"], "ana@example.org");
  EXPECT_EQ(r["grantId"], grant_id());
  EXPECT_EQ(r["key"]["space"], "account");
  const std::string id = r["pairingId"], desktop_pub = r["desktopPub"];
  // The reply holds two signatures by the new desktop key. This one covers the pairing, both
  // long-term keys and the account with its grant; the next covers the wrapped key and the
  // one-time points. Both include the nonce of this request.
  EXPECT_TRUE(verify_ext_signature(
      desktop_pub,
      signed_message("signin-ok", {last_nonce, id, desktop_pub, ext.pub, "user-1",
                                   "ana@example.org", grant_id()}),
      r["sig"].get<std::string>()));
  EXPECT_TRUE(verify_ext_signature(
      desktop_pub,
      signed_message("key", {last_nonce, id, "account", eph, r["key"]["dPub"].get<std::string>(),
                             r["key"]["ct"].get<std::string>()}),
      r["key"]["sig"].get<std::string>()));
  const auto stored = state->find_pairing(id, origin);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->browser, "Firefox");
  EXPECT_TRUE(stored->last_used_at);  // touched by the sign-in
  // Only the creation raises the event; updating lastUsedAt adds none.
  EXPECT_EQ(notifier->changed, 1);
  EXPECT_EQ(notifier->count("signin-cancel"), 0u);  // the grant went out: the page keeps it
}

TEST_F(Prompts, AGrantedSignInThatWouldMakeASeventeenthPairingIsBusy) {
  Extension ext;
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(state->create_pairing("moz-extension://other-" + std::to_string(i) + "/", "user-1",
                                      ext.pub, "Firefox")
                    .pairing);
  }
  Conn conn;
  send(conn, signin_request(conn, ext));
  ASSERT_TRUE(run_until([&] { return notifier->events.size() == 1; }));
  EXPECT_TRUE(answer_signin(*state, 1, grant(grant_id())));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_EQ(conn.code(), "busy");
  // The grant was given but did not reach the extension, so a cancel follows here, unlike after a
  // sign-in that succeeds.
  EXPECT_EQ(notifier->count("signin-cancel"), 1u);
}

TEST_F(Prompts, APairedSignInAsksWithoutConsentAndWaitsTheShorterTime) {
  Extension ext;
  const std::string id = pair(ext);
  // Only the third time is lowered. If the flow took the consent limit of 10 s, run_until would
  // give up after its 5 s and the test would fail.
  state->set_prompt_times({10s, 10s, 100ms, 60s});
  Conn conn;
  send(conn, signin_request(conn, ext, id));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_EQ(conn.code(), "failed");  // nobody answered within the paired limit
  ASSERT_EQ(notifier->events.size(), 2u);
  EXPECT_FALSE(notifier->events[0].consent);
  EXPECT_EQ(notifier->events[1].kind, "signin-cancel");

  // Answered: the existing pairing and its desktop key are used; no pairing is added.
  state->set_prompt_times({10s, 10s, 10s, 60s});
  send(conn, signin_request(conn, ext, id));
  // The three events are prompt 1, its cancel and prompt 2.
  ASSERT_TRUE(run_until([&] { return notifier->events.size() == 3; }));
  EXPECT_TRUE(answer_signin(*state, 2, grant(grant_id())));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_EQ(conn.result->body.value("pairingId", ""), id);
  const auto stored = state->find_pairing(id, origin);
  EXPECT_EQ(conn.result->body.value("desktopPub", ""),
            spki_b64url(desktop_key_from_text(stored->desktop_sk.text())->pub));
  EXPECT_EQ(notifier->changed, 1);  // only the pairing's own creation

  // Another extension key or another account turns the same id into a consent prompt.
  Extension other;
  // Now the consent limit is the short one. A prompt that runs out leaves its request and then its
  // cancel at the end of the list, so the request is the last but one.
  state->set_prompt_times({10s, 50ms, 10s, 60s});
  send(conn, signin_request(conn, other, id));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_TRUE(notifier->events.back().kind == "signin-cancel");
  EXPECT_TRUE(notifier->events[notifier->events.size() - 2].consent);
  hold_keys("user-2");
  send(conn, signin_request(conn, ext, id));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_TRUE(notifier->events[notifier->events.size() - 2].consent);
}

TEST_F(Prompts, ADeniedConsentSignInHoldsOffConsentPromptsOnly) {
  Extension ext;
  const std::string id = pair(ext);
  Conn conn;
  send(conn, signin_request(conn, ext));
  ASSERT_TRUE(run_until([&] { return notifier->events.size() == 1; }));
  EXPECT_TRUE(answer_signin(*state, 1, {SigninAnswer::Kind::denied, std::nullopt}));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_EQ(conn.code(), "denied");
  // The fixture's hold of 60 s is still running, so this consent request is denied without a
  // prompt and takes no id; the paired one below gets id 2.
  send(conn, signin_request(conn, ext));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_EQ(conn.code(), "denied");
  EXPECT_EQ(notifier->events.size(), 1u);
  // A paired sign-in within the hold still asks.
  send(conn, signin_request(conn, ext, id));
  ASSERT_TRUE(run_until([&] { return notifier->events.size() == 2; }));
  EXPECT_FALSE(notifier->events[1].consent);
  EXPECT_TRUE(answer_signin(*state, 2, {SigninAnswer::Kind::failed, std::nullopt}));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_EQ(conn.code(), "failed");
}

TEST_F(Prompts, GrantsAreCheckedAfterTheAnswer) {
  Extension ext;
  struct Case {
    const char* name;
    SigninAnswer answer;
    // Runs while the prompt is open, after the request was checked and before the answer arrives.
    // Empty where a case needs no such change.
    std::function<void()> meanwhile;
    const char* code;
  };
  std::vector<Case> cases;
  cases.push_back({"grant id of 31 bytes", grant(grant_id(31)), {}, "failed"});
  cases.push_back({"grant id of 33 bytes", grant(grant_id(33)), {}, "failed"});
  cases.push_back({"grant id padded", grant(grant_id() + "="), {}, "failed"});
  cases.push_back({"e-mail with a space", grant(grant_id(), "user-1", "a b@c.d"), {}, "failed"});
  cases.push_back({"another account", grant(grant_id(), "user-2"), {}, "user_mismatch"});
  cases.push_back({"locked meanwhile", grant(grant_id()), [&] { state->lock(); }, "locked"});
  cases.push_back(
      {"other account meanwhile", grant(grant_id()), [&] { hold_keys("user-3"); }, "user_mismatch"});
  // Ids start at 1 and go up by one per prompt, so this serves both as the expected id and as the
  // expected number of prompts.
  std::uint64_t next = 0;
  for (auto& c : cases) {
    // Some cases lock the state or change the account, so each round has to start by restoring the
    // keys of user-1.
    hold_keys("user-1");
    Conn conn;
    send(conn, signin_request(conn, ext));
    ++next;
    // A prompt opens in each round, which also shows that a grant failing its checks starts no
    // hold, unlike a refusal by the user.
    ASSERT_TRUE(run_until([&] { return notifier->count("signin") == next; })) << c.name;
    if (c.meanwhile) c.meanwhile();
    // The answer is moved out of its case, which is why the list is not const.
    EXPECT_TRUE(answer_signin(*state, next, std::move(c.answer))) << c.name;
    ASSERT_TRUE(run_until([&] { return conn.done(); })) << c.name;
    EXPECT_EQ(conn.code(), c.code) << c.name;
    // The page is told, so that it revokes the grant it made for this sign-in.
    ASSERT_EQ(notifier->count("signin-cancel"), next) << c.name;
    EXPECT_EQ(notifier->events.back().id, next) << c.name;
  }
  EXPECT_FALSE(store->bytes.has_value());  // no pairing was made for a bad grant
}

TEST_F(Prompts, SignInRequestsAreCheckedBeforeAnyPrompt) {
  Extension ext;
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* code;
  };
  // The empty code marks the one request that is in order and gets as far as a prompt. In the last
  // case the signature was made with "-" for no pairing and the id was added afterwards. The long
  // ephPub has 66 bytes, one more than an uncompressed point.
  const std::vector<Case> cases = {
      {"pairing id of a number", [](Json& m) { m["pairingId"] = 5; }, "bad_request"},
      {"ephPub too long",
       [](Json& m) { m["ephPub"] = base64_encode(std::vector<std::uint8_t>(66, 4), Base64Form::url_nofill); },
       "bad_request"},
      {"unknown browser", [](Json& m) { m["browser"] = "Opera"; }, "bad_request"},
      {"a null pairing id is none", [](Json& m) { m["pairingId"] = nullptr; }, ""},
      {"signed for a pairing id it does not send",
       [](Json& m) { m["pairingId"] = base64_encode(bytes("0123456789abcdef"), Base64Form::url_nofill); },
       "bad_signature"},
  };
  // Short enough that the one prompt, which nobody answers, soon ends as failed.
  state->set_prompt_times({10s, 50ms, 10s, 60s});
  for (const auto& c : cases) {
    Conn conn;
    Json m = signin_request(conn, ext);
    c.change(m);
    send(conn, m);
    ASSERT_TRUE(run_until([&] { return conn.done(); })) << c.name;
    EXPECT_EQ(conn.code(), std::string(c.code).empty() ? "failed" : c.code) << c.name;
  }
  Conn conn;
  ASSERT_EQ(set_signin_enabled(*state, false), kStatusOk);
  send(conn, signin_request(conn, ext));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_EQ(conn.code(), "signin_disabled");
  // Switched on again before the lock, so that the next reply cannot be signin_disabled.
  ASSERT_EQ(set_signin_enabled(*state, true), kStatusOk);
  state->lock();
  send(conn, signin_request(conn, ext));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_EQ(conn.code(), "locked");
  EXPECT_EQ(notifier->count("signin"), 1u);  // only the null-id request asked
}

TEST_F(Prompts, SwitchingSignInOffFailsTheWaitingPromptAndClosesItsDialog) {
  Extension ext;
  Conn conn;
  send(conn, signin_request(conn, ext));
  ASSERT_TRUE(run_until([&] { return notifier->events.size() == 1; }));
  // The unlock switch denies a waiting pairing without a cancel; this one fails the waiting
  // sign-in and sends a cancel with its id.
  ASSERT_EQ(set_signin_enabled(*state, false), kStatusOk);
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
  EXPECT_EQ(conn.code(), "failed");
  ASSERT_EQ(notifier->count("signin-cancel"), 1u);
  EXPECT_EQ(notifier->events.back().id, notifier->events.front().id);
  ASSERT_EQ(set_signin_enabled(*state, false), kStatusOk);  // nothing waits now
  EXPECT_EQ(notifier->count("signin-cancel"), 1u);
}

TEST_F(Prompts, AFlowThatEndsWithoutAnAnswerFreesItsSlot) {
  Extension ext;
  {
    // A run that ends under the waiting flow.
    Conn conn;
    const Json m = pair_request(conn, ext);
    // Declared after conn and m, so it is destroyed before them, and with it the suspended
    // coroutine that refers to both. Destroying the coroutine must free the slot, or the next
    // request would get busy.
    asio::io_context ending;
    asio::co_spawn(ending, handle_bridge_message(*state, conn.c, m), asio::detached);
    // At most 500 slices of 2 ms, about one second, ending as soon as the prompt is out.
    for (int i = 0; i < 500 && notifier->events.empty(); ++i) ending.run_for(2ms);
    ASSERT_EQ(notifier->events.size(), 1u);
  }
  Conn conn;
  send(conn, pair_request(conn, ext));
  ASSERT_TRUE(run_until([&] { return notifier->events.size() == 2; }));
  // Id 1 went away with its flow, and an answer to it must not reach the prompt that now holds the
  // slot.
  EXPECT_FALSE(answer_pair(*state, 1, true));
  EXPECT_TRUE(answer_pair(*state, 2, false));
  ASSERT_TRUE(run_until([&] { return conn.done(); }));
}

TEST(SigninAnswerFrom, TheGrantsTextsFollowTheirRules) {
  // 32 bytes in padded standard base64 make 44 characters, the last of them "=". Cutting to 43
  // below removes just that padding.
  const std::string key = base64_encode(std::vector<std::uint8_t>(32, 1), Base64Form::standard);
  const auto make = [&](std::string grant_id, std::string user, std::string email,
                        std::string wrap) {
    return std::optional<SigninGrantIn>(
        SigninGrantIn{std::move(grant_id), std::move(user), std::move(email), SecretString(wrap)});
  };
  struct Case {
    const char* name;
    std::optional<SigninGrantIn> grant;
    bool ok;
  };
  // A grant id of one letter passes here: this step limits its length to 64, while the sign-in
  // flow later asks for exactly 32 bytes. The 31-byte wrap key also takes 44 characters, so only
  // its decoded length gives it away. Bytes of 0xfb encode to "-_v7" in the url form, and the
  // standard alphabet has neither "-" nor "_".
  const std::vector<Case> cases = {
      {"plain", make("g", "user-1", "a@b", key), true},
      {"64-byte grant id", make(std::string(64, 'g'), "user-1", "a@b", key), true},
      {"65-byte grant id", make(std::string(65, 'g'), "user-1", "a@b", key), false},
      {"empty user", make("g", "", "a@b", key), false},
      {"user with a space", make("g", "user 1", "a@b", key), false},
      {"wrap key unpadded", make("g", "user-1", "a@b", key.substr(0, 43)), false},
      {"wrap key url-safe form",
       make("g", "user-1", "a@b",
            base64_encode(std::vector<std::uint8_t>(32, 0xfb), Base64Form::url_nofill) + "="),
       false},
      {"wrap key of 31 bytes",
       make("g", "user-1", "a@b",
            base64_encode(std::vector<std::uint8_t>(31, 1), Base64Form::standard)),
       false},
      {"bad e-mail", make("g", "user-1", "ab", key), false},
  };
  for (const auto& c : cases) {
    // A grant that breaks a rule gives no answer at all, not an answer of kind failed.
    const auto answer = signin_answer_from(c.grant, std::nullopt);
    EXPECT_EQ(answer.has_value(), c.ok) << c.name;
    if (answer) EXPECT_EQ(answer->kind, SigninAnswer::Kind::grant) << c.name;
  }
  // Without a grant the second text decides. "denied" has to match exactly: the capital letter
  // below, like a missing text, ends up as failed.
  EXPECT_EQ(signin_answer_from(std::nullopt, "denied")->kind, SigninAnswer::Kind::denied);
  EXPECT_EQ(signin_answer_from(std::nullopt, "failed")->kind, SigninAnswer::Kind::failed);
  EXPECT_EQ(signin_answer_from(std::nullopt, "Denied")->kind, SigninAnswer::Kind::failed);
  EXPECT_EQ(signin_answer_from(std::nullopt, std::nullopt)->kind, SigninAnswer::Kind::failed);
}

// 250 letters and the four characters of "@b.c" make 254, the longest address accepted. White
// space and control characters are refused beyond ASCII as well, and so is text that is not valid
// UTF-8. The byte escapes stand at the end of their literals because a hex escape takes in any hex
// digit that follows it.
TEST(ValidEmail, CharactersAndLengths) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"a@b", true},
      {"ana@ejemplo.es", true},
      {"josé@correo.es", true},
      {"ab", false},
      {"abc", false},  // no "@"
      {std::string(250, 'a') + "@b.c", true},   // 254 bytes
      {std::string(251, 'a') + "@b.c", false},  // 255
      {"a b@c", false},
      {"a\t@b", false},
      {"a@b\x7f", false},
      {"a@b\xc2\x85", false},           // U+0085
      {"a@b\xc2\xa0", false},           // no-break space
      {"a@b\xe2\x80\x83", false},       // em space
      {"a@b\xe3\x80\x80", false},       // ideographic space
      {"a@b\xe2\x80\x8b", true},        // zero-width space is not white space
      {"a@b\xff", false},               // not UTF-8
      {"a@b\xc0\xaf", false},           // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(valid_email(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace morvalen::bridge

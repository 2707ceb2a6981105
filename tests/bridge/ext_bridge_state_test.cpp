/*
 * Exercises the bridge state against an in-memory pairing store and a counting notifier: how the
 * stored item is read, cached, written and refused, how pairings are made, replaced and revoked,
 * and how the unlocked keys follow the current user. Lock and revoke notices are read back through
 * a subscribed receiver, whose coroutine moves on only while the io_context runs, so these tests
 * subscribe first, act, and then run the context. The last two tests take the broadcast alone:
 * what a slow receiver loses, and how long a flush blocks the calling thread.
 */
#include "bridge/ext_bridge_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "bridge/ext_crypto.hpp"
#include "common/base64.hpp"
#include "memory_pairing_store.hpp"

namespace morvalen::bridge {
namespace {

using testing::CountingNotifier;
using testing::MemoryPairingStore;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A 32-byte key of one repeated byte, so keys made with different fills compare unequal and a test
// can tell which of them came back.
SecureBuffer key(std::uint8_t fill) { return SecureBuffer(std::vector<std::uint8_t>(32, fill)); }

class StateTest : public ::testing::Test {
 protected:
  // The raw pointer is taken before the move, because the state owns the store afterwards. It lets
  // a test set statuses and look at the saved bytes, and is good only as long as state lives.
  StateTest() {
    auto s = std::make_unique<MemoryPairingStore>();
    store = s.get();
    state = std::make_unique<ExtBridgeState>(std::move(s), notifier);
  }

  asio::io_context io;
  std::shared_ptr<CountingNotifier> notifier = std::make_shared<CountingNotifier>();
  MemoryPairingStore* store = nullptr;
  std::unique_ptr<ExtBridgeState> state;
};

TEST_F(StateTest, WithoutAnItemBothSwitchesAreOnAndTheFirstSaveCreatesIt) {
  EXPECT_TRUE(state->enabled().value);
  EXPECT_TRUE(state->signin_allowed().value);
  EXPECT_FALSE(store->bytes.has_value());
  const auto made = state->create_pairing("o", "u", "pub", "Chrome");
  ASSERT_TRUE(made.pairing);
  ASSERT_TRUE(store->bytes.has_value());
  const std::string saved(store->bytes->begin(), store->bytes->end());
  // rfind with position 0 is a prefix test, since it can match only at the start. The text pins
  // the order of the fields and that both switches are written out although nobody set them.
  EXPECT_EQ(saved.rfind("{\"enabled\":true,\"signinEnabled\":true,\"pairings\":[{\"id\":\"", 0), 0u)
      << saved;
  EXPECT_NE(saved.find("\"desktopSk\":\""), std::string::npos);
  EXPECT_NE(saved.find("\"lastUsedAt\":null,\"sealed\":{}}]}"), std::string::npos) << saved;
  // 22 characters is what 16 bytes take in unpadded base64 (128 bits / 6, rounded up), and 122 is
  // what 91 bytes take, the length of a P-256 public key in SPKI form.
  EXPECT_EQ(made.pairing->id.size(), 22u);
  EXPECT_EQ(made.desktop_pub.size(), 122u);
  EXPECT_EQ(notifier->changed, 1);
}

TEST(BridgeData, StoredRecordsAreReadStrictly) {
  // The closing brace is left off so that a case can append more fields before it closes the
  // object. For the negative time the last character, the 1, is cut and -1 put in its place, which
  // gives "createdAt":-1.
  const std::string pairing =
      R"({"id":"i","userId":"u","origin":"o","browser":"Chrome","extPub":"e","desktopSk":"s","createdAt":1)";
  const struct {
    const char* name;
    std::string text;
    bool valid;
    std::size_t pairings;
  } cases[] = {
      {"empty list, switches default on", R"({"pairings":[]})", true, 0},
      {"one pairing", R"({"pairings":[)" + pairing + "}]}", true, 1},
      {"lastUsedAt null and sealed",
       R"({"pairings":[)" + pairing + R"(,"lastUsedAt":null,"sealed":{"codes":"AA=="}}]})", true,
       1},
      {"unknown keys ignored", R"({"x":1,"pairings":[)" + pairing + R"(,"y":2}]})", true, 1},
      {"missing createdAt",
       R"({"pairings":[{"id":"i","userId":"u","origin":"o","browser":"b","extPub":"e","desktopSk":"s"}]})",
       false, 0},
      {"negative createdAt", R"({"pairings":[)" + pairing.substr(0, pairing.size() - 1) + "-1}]}",
       false, 0},
      {"a key twice at the top", R"({"enabled":true,"enabled":false})", false, 0},
      {"a key twice in a pairing", R"({"pairings":[)" + pairing + R"(,"id":"j"}]})", false, 0},
      {"switch of another type", R"({"enabled":1})", false, 0},
      {"sealed entry not text", R"({"pairings":[)" + pairing + R"(,"sealed":{"codes":1}}]})", false,
       0},
      {"not an object", "[]", false, 0},
      {"not JSON", "{", false, 0},
  };
  for (const auto& c : cases) {
    const auto data = parse_bridge_data(bytes(c.text));
    EXPECT_EQ(data.has_value(), c.valid) << c.name;
    if (data) {
      // None of the valid cases names a switch, so this checks that a missing one reads as on.
      EXPECT_TRUE(data->enabled && data->signin_enabled) << c.name;
      EXPECT_EQ(data->pairings.size(), c.pairings) << c.name;
    }
  }
  // What is written reads back the same.
  auto data = parse_bridge_data(
      bytes(R"({"enabled":false,"pairings":[)" + pairing +
            R"(,"lastUsedAt":5,"sealed":{"passwords":"Bw==","codes":"AA=="}}]})"));
  ASSERT_TRUE(data);
  // Quote, backslash and newline all need escaping in JSON; a writer that copied them raw would
  // fail the round trip.
  data->pairings[0].user_id = "quote\"and\\slash\n";
  const auto written = serialize_bridge_data(*data);
  const auto again = parse_bridge_data(written.span());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->enabled);
  EXPECT_EQ(again->pairings[0].user_id, "quote\"and\\slash\n");
  EXPECT_EQ(again->pairings[0].last_used_at, 5u);
  // The input lists passwords before codes. The entries come back sorted by name, so codes is
  // first here and in the written text below.
  EXPECT_EQ(again->pairings[0].sealed.begin()->first, "codes");
  EXPECT_NE(written.text().find(R"("sealed":{"codes":"AA==","passwords":"Bw=="})"),
            std::string::npos);
}

TEST_F(StateTest, AnInvalidItemReadsAsNoPairingsAndTheNextSaveDropsThem) {
  const std::string broken =
      R"({"pairings":[{"id":"i","userId":"u","origin":"o","browser":"b","extPub":"e","desktopSk":"s"}]})";
  // The bytes are put in place before the first call on the state, since it keeps what it has
  // loaded. The pairing lacks createdAt, which is enough to void the whole item.
  store->bytes.emplace(broken.begin(), broken.end());
  EXPECT_FALSE(state->find_pairing("i", "o"));
  ASSERT_EQ(state->revoke_pairing("unknown"), kStatusOk);  // saves anyway
  const std::string saved(store->bytes->begin(), store->bytes->end());
  EXPECT_EQ(saved, R"({"enabled":true,"signinEnabled":true,"pairings":[]})");
  EXPECT_EQ(notifier->changed, 0);  // nothing was removed: no event
}

TEST_F(StateTest, AStoreThatCannotBeReadIsRetriedAndReported) {
  store->load_status = to_status(ErrorCode::keychain_unavailable);
  EXPECT_EQ(state->enabled().status, to_status(ErrorCode::keychain_unavailable));
  // This call tries the store again, which makes two loads; the successful one below is the third.
  // A failed load is therefore not cached, and no pairing is made on top of an item that could not
  // be read.
  EXPECT_FALSE(state->create_pairing("o", "u", "e", "Chrome").pairing);
  store->load_status = kStatusOk;
  EXPECT_TRUE(state->enabled().value);
  EXPECT_EQ(store->loads, 3);
  EXPECT_TRUE(state->enabled().value);
  EXPECT_EQ(store->loads, 3);  // cached from now on
}

TEST_F(StateTest, SixteenPairingsMakeTheNextBusyButReplacingOneOfThemWorks) {
  // One origin with sixteen users, so each call adds a pairing instead of replacing one.
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(state->create_pairing("o", "u" + std::to_string(i), "e", "Chrome").pairing);
  }
  const auto busy = state->create_pairing("o", "u16", "e", "Chrome");
  EXPECT_FALSE(busy.pairing);
  EXPECT_EQ(busy.error, PairingError::busy);
  // Origin "o" and user "u3" already have a pairing. The new one takes its place although key and
  // browser differ, so the full list is no obstacle.
  const auto replaced = state->create_pairing("o", "u3", "e2", "Edge");
  ASSERT_TRUE(replaced.pairing);
  EXPECT_TRUE(state->find_pairing(replaced.pairing->id, "o"));
  EXPECT_FALSE(state->find_pairing(replaced.pairing->id, "other origin"));
  int count = 0;
  state->with_data([&](BridgeData& d) {
    count = static_cast<int>(d.pairings.size());
    return false;
  });
  EXPECT_EQ(count, 16);
}

TEST_F(StateTest, SpaceKeysFollowTheUserAndChangesAreBroadcast) {
  // Subscribed before the first change, because a notice sent while there is no receiver is
  // dropped.
  auto listen = state->notices().subscribe(io.get_executor());
  std::vector<nlohmann::json> heard;
  auto collect = [&] {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (auto n = co_await listen->next()) heard.push_back(*n);
        },
        asio::detached);
    io.run_for(std::chrono::milliseconds(20));
  };

  // The codes key comes first and the passwords key second, as the checks below show.
  state->set_unlocked_keys("u1", key(1), key(2));
  EXPECT_EQ(state->current_user(), "u1");
  EXPECT_TRUE(state->space_key("u1", "passwords").key->equals(key(2).span()));
  EXPECT_EQ(state->space_key("u2", "codes").error, KeyError::user_mismatch);
  // Same user, only a new codes key: passwords is gone.
  state->set_unlocked_keys("u1", key(3), std::nullopt);
  EXPECT_EQ(state->space_key("u1", "passwords").error, KeyError::locked);
  // Another user with both keys: every space held before is listed.
  state->set_unlocked_keys("u1", key(3), key(4));
  state->set_unlocked_keys("u2", key(5), key(6));
  EXPECT_EQ(state->current_user(), "u2");
  state->lock();
  EXPECT_FALSE(state->current_user());
  EXPECT_EQ(state->space_key("u2", "codes").error, KeyError::locked);
  state->lock();  // nothing held: no notice
  collect();
  // Giving u1 a passwords key again lost nothing and sent no notice. These three come from the
  // lost passwords key, the change to u2 and the first lock.
  const nlohmann::json expected = {
      {{"spaces", {"passwords"}}, {"t", "locked"}},
      {{"spaces", {"codes", "passwords"}}, {"t", "locked"}},
      {{"spaces", {"codes", "passwords"}}, {"t", "locked"}},
  };
  EXPECT_EQ(nlohmann::json(heard), expected);
  // Without the codes key there is no current user.
  state->set_unlocked_keys("u3", std::nullopt, key(7));
  EXPECT_FALSE(state->current_user());
}

TEST_F(StateTest, RevokingBroadcastsOnlyWhenAPairingWentAndBlobsAreKeptPerSpace) {
  auto listen = state->notices().subscribe(io.get_executor());
  const auto made = state->create_pairing("o", "u", "e", "Firefox");
  ASSERT_TRUE(made.pairing);
  const std::string id = made.pairing->id;
  ASSERT_EQ(state->store_enrolled_blob(id, "codes", bytes("blob")), kStatusOk);
  auto found = state->find_pairing(id, "o");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->sealed.at("codes"), "YmxvYg==");
  EXPECT_TRUE(found->last_used_at.has_value());
  // Naming codes here takes its blob out, which leaves sealed empty since it was the only one.
  state->record_unlock(id, {"codes"}, false);
  EXPECT_TRUE(state->find_pairing(id, "o")->sealed.empty());

  EXPECT_EQ(state->revoke_pairing(id), kStatusOk);
  EXPECT_FALSE(state->find_pairing(id, "o"));
  std::vector<nlohmann::json> heard;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto n = co_await listen->next()) heard.push_back(*n);
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  ASSERT_EQ(heard.size(), 1u);
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(heard[0], (nlohmann::json{{"t", "revoked"}, {"pairingId", id}}));
  EXPECT_EQ(notifier->changed, 2);  // created, revoked
  // Revoking an unknown id still saves, so a failing save shows in its status.
  store->save_status = to_status(ErrorCode::io);
  EXPECT_EQ(state->revoke_pairing("x"), to_status(ErrorCode::io));
}

TEST(NoticeBroadcast, AReceiverThatFellBehindKeepsTheLatestSixteen) {
  asio::io_context io;
  NoticeBroadcast broadcast;
  broadcast.send({{"n", -1}});  // nobody subscribed: dropped
  auto receiver = broadcast.subscribe(io.get_executor());
  // Nothing runs the context yet, so all 20 queue up. With room for 16, notices 0 to 3 are dropped
  // and 4 to 19 remain.
  for (int i = 0; i < 20; ++i) broadcast.send({{"n", i}});
  std::vector<int> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto n = co_await receiver->next()) got.push_back((*n)["n"].get<int>());
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), 4);
  EXPECT_EQ(got.back(), 19);
  // The coroutine captured the receiver by reference and owns no copy, so this ends the
  // subscription.
  receiver.reset();
  EXPECT_EQ(broadcast.subscribers(), 0u);
}

TEST(NoticeBroadcast, AFlushWaitsForEveryReceiverToDeliverAndNotForeverForAStuckOne) {
  asio::io_context io;
  // The guard keeps run() from returning while no coroutine has work, and a separate thread runs
  // the context because flush blocks this one. The checks are EXPECT and not ASSERT: leaving early
  // would destroy a joinable std::thread, which ends the process.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  NoticeBroadcast broadcast;
  auto fast = broadcast.subscribe(io.get_executor());
  auto slow = broadcast.subscribe(io.get_executor());
  std::atomic<int> fast_written = 0, slow_written = 0;
  // Acts as the writer of a connection: the timer is the time one write takes, and a notice counts
  // as delivered only when the loop comes back to next(). The receiver is passed by value so that
  // the coroutine holds it; the counter is a reference and must outlive the join.
  const auto forward = [](std::shared_ptr<NoticeReceiver> r, std::atomic<int>& written,
                          std::chrono::milliseconds write_time) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (co_await r->next()) {
      timer.expires_after(write_time);
      co_await timer.async_wait(asio::use_awaitable);
      ++written;
    }
  };
  asio::co_spawn(io, forward(fast, fast_written, std::chrono::milliseconds(0)), asio::detached);
  asio::co_spawn(io, forward(slow, slow_written, std::chrono::milliseconds(300)), asio::detached);

  EXPECT_TRUE(broadcast.flush(std::chrono::seconds(30)));  // nothing sent yet: at once
  broadcast.send({{"t", "locked"}});
  broadcast.send({{"t", "locked"}});
  EXPECT_TRUE(broadcast.flush(std::chrono::seconds(30)));
  EXPECT_EQ(fast_written, 2);
  EXPECT_EQ(slow_written, 2);  // two writes of 300 ms each, both waited for

  // One that takes its notice and never comes back for the next, as a writer to a peer that
  // stopped reading, holds the flush only until its limit.
  auto stuck = broadcast.subscribe(io.get_executor());
  asio::co_spawn(io, [stuck]() -> asio::awaitable<void> { (void)co_await stuck->next(); }, asio::detached);
  broadcast.send({{"t", "locked"}});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(broadcast.flush(std::chrono::milliseconds(300)));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  stuck->close();  // its connection ended
  EXPECT_TRUE(broadcast.flush(std::chrono::seconds(30)));
  EXPECT_EQ(fast_written, 3);
  EXPECT_EQ(slow_written, 3);

  // Closing a receiver makes next() return nothing, which ends its loop. With the guard gone as
  // well, run() can return, and only then does join.
  work.reset();
  fast->close();
  slow->close();
  runner.join();
}

}  // namespace
}  // namespace morvalen::bridge

/*
 * Drives the running agent over its Unix socket, with AgentClient as the SSH program and
 * ScriptedFrontEnd as the page. A client's request goes through the server to SshAgentState, which
 * raises list, approval and signature events. The front end answers these, holds them or answers
 * them wrongly, as each test sets it. The tests then look at both ends: the bytes the client
 * receives and the events the page was sent. The state starts locked, so a test that expects the
 * page to be asked must call set_unlocked first.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "scripted_front_end.hpp"
#include "ssh_agent/ssh_agent_control.hpp"
#include "temp_folder.hpp"

namespace morvalen::ssh_agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentClient;
using testing::is_failure;
using testing::ScriptedFrontEnd;

// Each test gets its own folder, socket, runtime and key. The server is not started here, so a
// test can prepare the state and the page before calling enable().
class AgentTest : public ::testing::Test {
 protected:
  explicit AgentTest(SshAgentState::Timeouts timeouts = SshAgentState::kDefaultTimeouts)
      : state(std::make_shared<SshAgentState>(front, timeouts)) {
    // The state and the front end need each other: the state is built with the front end to raise
    // events, and the front end gets the state here to send its answers back.
    front->attach(state);
    front->set_key(&key);
    front->set_identities({{key.blob(), "work laptop"}});
  }
  // The agent is switched off while the runtime still has threads to run that coroutine. Stopping
  // the runtime first would leave run() waiting for good.
  ~AgentTest() override {
    run(control.set_enabled(false));
    runtime.stop();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // Starts the coroutine on the runtime and blocks the test thread until it ends; get() also
    // rethrows anything it threw. It must not be called from the runtime's own threads, which are
    // needed to finish the task.
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
  }
  SshAgentControl::Status enable() { return run(control.set_enabled(true)); }

  testing::TempRuntimeFolder folder;
  // The order of these members matters, since they are built from top to bottom: the path needs
  // the folder, the state needs the front end, and control needs the runtime, the state and the
  // path. They are destroyed in reverse.
  std::filesystem::path path = folder.path() / "agent.sock";
  shell::Runtime runtime{2, 1};
  testing::TestKey key;
  std::shared_ptr<ScriptedFrontEnd> front = std::make_shared<ScriptedFrontEnd>();
  std::shared_ptr<SshAgentState> state;
  SshAgentControl control{runtime.io(), state, [p = path] { return p; }};
};

// For tests in which the page never answers. Both limits are 50 ms, so those tests end quickly
// instead of waiting out the defaults.
class ShortTimeouts : public AgentTest {
 protected:
  ShortTimeouts() : AgentTest({50ms, 50ms}) {}
};

TEST_F(AgentTest, WhileLockedNothingIsListedOrSignedAndThePageIsNotAsked) {
  ASSERT_TRUE(enable().running);
  AgentClient client(path);
  const auto list = testing::parse_identities(client.call(testing::request_identities()).value());
  ASSERT_TRUE(list);
  // While locked, a list request gets a proper but empty list, whereas a sign request gets a
  // failure. A client can therefore ask for keys without seeing an error.
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(is_failure(client.call(testing::sign_request(key.blob(), Bytes{1, 2}))));
  EXPECT_TRUE(front->events().empty());
}

TEST_F(AgentTest, ListsTheKeysThePageGivesWithTheirTitles) {
  // These 300 bytes are not an Ed25519 blob, so the agent drops the entry although the page
  // offered it, and the client sees one key, not two.
  Bytes rsa_like(300, 1);
  front->set_identities({{rsa_like, "rsa"}, {key.blob(), "work laptop"}});
  state->set_unlocked();
  ASSERT_TRUE(enable().running);
  AgentClient client(path);
  const auto list = testing::parse_identities(client.call(testing::request_identities()).value());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].first, key.blob());
  EXPECT_EQ((*list)[0].second, "work laptop");
}

TEST_F(AgentTest, MessagesTheAgentRefusesAreAnsweredWithFailureOnAnOpenConnection) {
  state->set_unlocked();
  ASSERT_TRUE(enable().running);
  testing::TestKey unlisted;
  Bytes rsa;
  {
    WireWriter w;
    w.string(std::string_view("ssh-rsa"));
    w.string(ByteView(Bytes{1, 0, 1}));
    w.string(ByteView(Bytes(257, 3)));
    rsa = w.take();
  }
  const Bytes data{9, 9, 9};
  const struct {
    const char* name;
    Bytes message;
  } cases[] = {
      {"identities with a trailing byte", {11, 0}},
      {"flags of 3 bytes", testing::sign_request(key.blob(), data, 3)},
      {"flags of 5 bytes", testing::sign_request(key.blob(), data, 5)},
      {"an RSA key", testing::sign_request(rsa, data)},
      {"an Ed25519 key not in the list", testing::sign_request(unlisted.blob(), data)},
      {"adding an identity", {17, 0, 0, 0, 0}},
      {"removing all identities", {19}},
      {"locking the agent", {22, 0, 0, 0, 1, 'x'}},
  };
  AgentClient client(path);
  // All the cases share one connection. If a refusal closed it, the following call would get no
  // reply and fail its check.
  for (const auto& c : cases) EXPECT_TRUE(is_failure(client.call(c.message))) << c.name;
  // None of them reached the user.
  EXPECT_TRUE(front->events("ssh:approve-request").empty());
  EXPECT_TRUE(front->events("ssh:sign-request").empty());
  // The connection is still served.
  EXPECT_TRUE(testing::parse_identities(client.call(testing::request_identities()).value()));
}

TEST_F(AgentTest, SignsWithFourFlagBytesWhateverTheirValue) {
  state->set_unlocked();
  ASSERT_TRUE(enable().running);
  AgentClient client(path);
  const Bytes data{'h', 'e', 'l', 'l', 'o'};
  Bytes message = testing::sign_request(key.blob(), data);
  message.back() = 4;  // rsa-sha2-512's flag: meaningless for Ed25519, ignored
  const auto sig = testing::parse_signature(client.call(message).value());
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64u);
  // libsodium returns 0 for a valid signature. Checking against the original data shows that the
  // page was given exactly the bytes the client sent.
  EXPECT_EQ(crypto_sign_verify_detached(sig->data(), data.data(), data.size(), key.pub.data()), 0);
  // The approval named this program and the key's title.
  const auto asked = front->events("ssh:approve-request");
  ASSERT_EQ(asked.size(), 1u);
  // The client runs inside this test program, so the program the agent identifies at the other end
  // of the socket is this executable.
  EXPECT_EQ(asked[0].app, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(asked[0].title, "work laptop");
}

TEST_F(AgentTest, FrameLengthLimits) {
  state->set_unlocked();
  ASSERT_TRUE(enable().running);
  {
    AgentClient client(path);
    // A frame of exactly the largest permitted size. Its type is a list request, but the bytes
    // after it make it invalid, so a failure reply shows that it was read in full.
    Bytes largest(262'144, 0);
    largest[0] = 11;
    EXPECT_TRUE(is_failure(client.call(largest)));  // read whole, then refused by content
  }
  {
    AgentClient client(path);
    const Bytes header{0x00, 0x04, 0x00, 0x01};  // 262,145
    // Sends only a header. The connection ends on the announced length alone, before any body has
    // arrived.
    ASSERT_TRUE(client.send_raw(header));
    EXPECT_FALSE(client.receive());  // closed without a reply
  }
  {
    AgentClient client(path);
    ASSERT_TRUE(client.send_raw(Bytes{0, 0, 0, 0}));
    EXPECT_FALSE(client.receive());
  }
}

TEST_F(AgentTest, ARememberedApprovalAsksOnceAndAOneTimeApprovalEveryTime) {
  state->set_unlocked();
  ASSERT_TRUE(enable().running);
  AgentClient client(path);
  const Bytes data{1};
  front->approve = ScriptedFrontEnd::Approve::allow_once;
  EXPECT_TRUE(
      testing::parse_signature(client.call(testing::sign_request(key.blob(), data)).value()));
  EXPECT_TRUE(
      testing::parse_signature(client.call(testing::sign_request(key.blob(), data)).value()));
  // Two one-time approvals mean two questions, one for each request.
  EXPECT_EQ(front->events("ssh:approve-request").size(), 2u);

  front->approve = ScriptedFrontEnd::Approve::allow_remember;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        testing::parse_signature(client.call(testing::sign_request(key.blob(), data)).value()));
  }
  // Of these three requests only the first asks, taking the total from 2 to 3. The page still
  // signs every time, hence 2 + 3 = 5 signature requests.
  EXPECT_EQ(front->events("ssh:approve-request").size(), 3u);
  EXPECT_EQ(front->events("ssh:sign-request").size(), 5u);

  // A lock forgets it.
  state->lock();
  state->set_unlocked();
  EXPECT_TRUE(
      testing::parse_signature(client.call(testing::sign_request(key.blob(), data)).value()));
  EXPECT_EQ(front->events("ssh:approve-request").size(), 4u);

  front->approve = ScriptedFrontEnd::Approve::deny;
  // The approval from the step above is still remembered, so without this lock the page would not
  // be asked and could not deny.
  state->lock();
  state->set_unlocked();
  EXPECT_TRUE(is_failure(client.call(testing::sign_request(key.blob(), data))));
}

TEST_F(AgentTest, OnlyA64ByteSignatureIsPassedOn) {
  state->set_unlocked();
  ASSERT_TRUE(enable().running);
  AgentClient client(path);
  const struct {
    ScriptedFrontEnd::Sign mode;
    bool signed_;
  } cases[] = {{ScriptedFrontEnd::Sign::short_by_one, false},
               {ScriptedFrontEnd::Sign::long_by_one, false},
               {ScriptedFrontEnd::Sign::null, false},
               {ScriptedFrontEnd::Sign::sign, true}};
  for (const auto& c : cases) {
    front->sign = c.mode;
    // value() throws if the connection was closed, so a bad signature has to produce an actual
    // failure reply. The valid case comes last and shows that the connection survived the three
    // bad ones.
    const auto reply = client.call(testing::sign_request(key.blob(), Bytes{7})).value();
    EXPECT_EQ(testing::parse_signature(reply).has_value(), c.signed_) << static_cast<int>(c.mode);
    if (!c.signed_) {
      EXPECT_TRUE(is_failure(reply));
    }
  }
}

TEST_F(ShortTimeouts, AnUnansweredApprovalIsWithdrawnAndALateAnswerFindsNobody) {
  state->set_unlocked();
  ASSERT_TRUE(enable().running);
  front->approve = ScriptedFrontEnd::Approve::hold;
  AgentClient client(path);
  EXPECT_TRUE(is_failure(client.call(testing::sign_request(key.blob(), Bytes{1}))));
  const auto asked = front->events("ssh:approve-request");
  const auto withdrawn = front->events("ssh:approve-cancel");
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn[0].id, asked[0].id);
  // The request timed out and nobody waits for its id any more, so even an answer that allows and
  // remembers is turned away.
  EXPECT_FALSE(state->answer_approval(asked[0].id, {true, true}));
  // The timed-out approval has given its place back, so it no longer counts toward the limit on
  // waiting approvals.
  EXPECT_EQ(state->waiting_approvals(), 0u);
}

TEST_F(ShortTimeouts, UnansweredListAndSignatureRequestsFail) {
  state->set_unlocked();
  ASSERT_TRUE(enable().running);
  AgentClient client(path);
  front->list = ScriptedFrontEnd::List::hold;
  const auto list = testing::parse_identities(client.call(testing::request_identities()).value());
  ASSERT_TRUE(list);
  // A list the page never answers reaches the client as an empty list, not as a failure, just as
  // when the agent is locked.
  EXPECT_TRUE(list->empty());
  const auto asked = front->events("ssh:list-request");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(state->answer_list(asked[0].id, {}));

  // The list must be answered again, because a sign request also asks for it and would otherwise
  // fail before the signature was ever held back.
  front->list = ScriptedFrontEnd::List::answer;
  front->sign = ScriptedFrontEnd::Sign::hold;
  EXPECT_TRUE(is_failure(client.call(testing::sign_request(key.blob(), Bytes{1}))));
  const auto sign = front->events("ssh:sign-request");
  ASSERT_EQ(sign.size(), 1u);
  EXPECT_FALSE(state->answer_signature(sign[0].id, key.sign(Bytes{1})));
}

TEST_F(AgentTest, RequestIdsCountUpFromOneAcrossKinds) {
  state->set_unlocked();
  front->approve = ScriptedFrontEnd::Approve::allow_once;
  ASSERT_TRUE(enable().running);
  AgentClient client(path);
  // One sign request for a key not yet approved raises all three kinds of event, and the ids show
  // that they share a single counter.
  ASSERT_TRUE(client.call(testing::sign_request(key.blob(), Bytes{1})));
  std::vector<std::uint64_t> ids;
  for (const auto& e : front->events()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));  // list, approval, signature
}

// Sends a sign request on its own connection and waits for the reply elsewhere.
std::future<std::optional<Bytes>> sign_in_background(AgentClient& client, const Bytes& blob) {
  // Sent on the calling thread, so the request is on its way before this returns. The background
  // task refers to the client, which must stay alive and in place until the future is done.
  EXPECT_TRUE(client.send(testing::sign_request(blob, Bytes{1})));
  return std::async(std::launch::async, [&client] { return client.receive(); });
}

// Remembered, the signature is asked for beside the list (one page round trip), and passed on
// only when the list holds the key.
TEST_F(AgentTest, ARememberedKeyIsAskedToSignWithTheListButOnlyAListedKeySigns) {
  state->set_unlocked();
  ASSERT_TRUE(enable().running);
  AgentClient client(path);
  // The front end's preset answer allows and remembers, so this first signature puts the approval
  // in place for the rest of the test.
  ASSERT_TRUE(testing::parse_signature(client.call(testing::sign_request(key.blob(), Bytes{1})).value()));

  front->list = ScriptedFrontEnd::List::hold;
  auto reply = sign_in_background(client, key.blob());
  // The second list is still unanswered here, so a second signature request can only appear if it
  // does not wait for the list.
  ASSERT_TRUE(front->wait_for("ssh:sign-request", 2)) << "asked only after the list";
  EXPECT_EQ(front->events("ssh:list-request").size(), 2u);
  EXPECT_TRUE(state->answer_list(front->events("ssh:list-request").back().id, {{key.blob(), "llave"}}));
  // Waits with a limit before get(), so a reply that does not come fails the test and does not
  // stop here.
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(testing::parse_signature(reply.get().value()));

  front->list = ScriptedFrontEnd::List::answer;
  front->set_identities({});
  EXPECT_TRUE(is_failure(client.call(testing::sign_request(key.blob(), Bytes{1}))));
  // The page was asked a third time and did sign, but the list no longer held the key, so the
  // client got a failure. The single approval shows that the remembered one was used throughout.
  EXPECT_EQ(front->events("ssh:sign-request").size(), 3u);
  EXPECT_EQ(front->events("ssh:approve-request").size(), 1u);
}

TEST_F(AgentTest, AtMostFourApprovalsWaitAndALockWithdrawsThemAll) {
  state->set_unlocked();
  front->approve = ScriptedFrontEnd::Approve::hold;
  ASSERT_TRUE(enable().running);
  // Clients are held by pointer because the background tasks refer to them and a growing vector
  // would move its elements. They are declared before the replies, so the futures, which wait for
  // their tasks when destroyed, go first.
  std::vector<std::unique_ptr<AgentClient>> clients;
  std::vector<std::future<std::optional<Bytes>>> replies;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<AgentClient>(path));
    replies.push_back(sign_in_background(*clients.back(), key.blob()));
  }
  // All four must be waiting before the fifth asks. Otherwise it could take a free place and be
  // held as well.
  ASSERT_TRUE(front->wait_for("ssh:approve-request", 4));
  AgentClient fifth(path);
  // The fifth is refused at once. The page is not asked, so the count of approvals stays at 4.
  EXPECT_TRUE(is_failure(fifth.call(testing::sign_request(key.blob(), Bytes{1}))));
  EXPECT_EQ(front->events("ssh:approve-request").size(), 4u);

  state->lock();
  for (auto& reply : replies) EXPECT_TRUE(is_failure(reply.get()));
  EXPECT_EQ(front->events("ssh:approve-cancel").size(), 4u);
  // Locked now: the list is empty again.
  const auto list = testing::parse_identities(fifth.call(testing::request_identities()).value());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(AgentTest, DisablingWithTwoPendingApprovalsWithdrawsBothAndEndsTheConnections) {
  state->set_unlocked();
  front->approve = ScriptedFrontEnd::Approve::hold;
  ASSERT_TRUE(enable().running);
  AgentClient a(path), b(path);
  auto reply_a = sign_in_background(a, key.blob());
  auto reply_b = sign_in_background(b, key.blob());
  ASSERT_TRUE(front->wait_for("ssh:approve-request", 2));

  const auto status = run(control.set_enabled(false));
  EXPECT_FALSE(status.running);
  const auto withdrawn = front->events("ssh:approve-cancel");
  ASSERT_EQ(withdrawn.size(), 2u);
  EXPECT_NE(withdrawn[0].id, withdrawn[1].id);
  // An empty result means that the connection closed without a reply, unlike a lock, which answers
  // the waiting clients with a failure and leaves them connected.
  EXPECT_FALSE(reply_a.get());  // the connections ended with the server
  EXPECT_FALSE(reply_b.get());
  EXPECT_TRUE(state->unlocked());  // switching off is not locking
  // symlink_status looks at the name itself and does not follow it, so even a dangling link left
  // there would be noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_FALSE(AgentClient(path).connected());
}

// Eight clients that sit between frames hold every slot; a ninth that waits is served at once,
// in the slot of the one idle longest, and the rest stay open.
TEST_F(AgentTest, ANinthClientTakesTheSlotOfTheOneIdleLongest) {
  ASSERT_TRUE(enable().running);
  std::vector<std::unique_ptr<AgentClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<AgentClient>(path));
    // Waiting for each reply makes sure that the client has been accepted and is idle again before
    // the next connects, which fixes the order in which they went idle. The agent is locked, so
    // the page plays no part.
    ASSERT_TRUE(clients.back()->call(testing::request_identities())) << i;
  }
  ASSERT_TRUE(clients[0]->call(testing::request_identities()));  // now client 1 is idle longest
  AgentClient ninth(path);
  ASSERT_TRUE(ninth.connected());
  const auto reply = ninth.call(testing::request_identities());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(testing::parse_identities(*reply));
  EXPECT_FALSE(clients[1]->receive());  // closed for it
  for (const int i : {0, 2, 7}) EXPECT_TRUE(clients[i]->call(testing::request_identities())) << i;
}

// Clients in the middle of an exchange are not idle: with all eight slots held by requests the
// page has not answered yet (each seen by the page, so surely read), a ninth waits in the listen
// queue until one of them is answered, and so falls idle.
TEST_F(AgentTest, ANinthClientWaitsWhileEveryOtherIsInAFrame) {
  state->set_unlocked();
  ASSERT_TRUE(enable().running);
  // Relies on the default timeouts. With the 50 ms ones the held requests would run out and free
  // slots before the ninth client's 500 ms check was over.
  front->list = ScriptedFrontEnd::List::hold;
  std::vector<std::unique_ptr<AgentClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<AgentClient>(path));
    ASSERT_TRUE(clients.back()->send(testing::request_identities())) << i;
  }
  ASSERT_TRUE(front->wait_for("ssh:list-request", 8));
  AgentClient ninth(path);
  ASSERT_TRUE(ninth.connected());  // queued by the kernel
  ASSERT_TRUE(ninth.send(testing::request_identities()));
  EXPECT_FALSE(ninth.reply_waiting(500));
  EXPECT_EQ(front->events("ssh:list-request").size(), 8u);
  // Set before a slot is freed, so the ninth client's own list request is answered by itself. The
  // eight held ones are unaffected and still need an explicit answer.
  front->list = ScriptedFrontEnd::List::answer;
  // Any one of the eight would do. Once it is answered, its client is idle and its slot can go to
  // the ninth.
  state->answer_list(front->events("ssh:list-request")[3].id, {});
  const auto reply = ninth.receive();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(testing::parse_identities(*reply));
}

TEST_F(AgentTest, TheSwitch) {
  EXPECT_FALSE(control.status().running);
  EXPECT_TRUE(enable().running);
  EXPECT_TRUE(enable().running);  // twice: nothing changes

  // A second agent on the same name: busy, not running.
  SshAgentControl other{runtime.io(), state, [p = path] { return p; }};
  const auto taken = run(other.set_enabled(true));
  EXPECT_FALSE(taken.running);
  EXPECT_TRUE(taken.busy);
  EXPECT_TRUE(other.status().busy);

  // Once the first one stops, the second may start; stopping clears busy.
  EXPECT_FALSE(run(control.set_enabled(false)).running);
  const auto started = run(other.set_enabled(true));
  EXPECT_TRUE(started.running);
  EXPECT_FALSE(started.busy);
  EXPECT_FALSE(run(other.set_enabled(false)).running);

  // Without a usable folder (none at all, a missing one, one others may enter) nothing
  // holds the name: no server, and not "busy" either, at the first attempt.
  const std::function<std::optional<std::filesystem::path>()> unusable[] = {
      [] { return std::nullopt; },
      [] { return std::filesystem::path("/nonexistent/x.sock"); },
      [] { return std::filesystem::path("/tmp/x.sock"); },
  };
  for (const auto& socket_path : unusable) {
    // Counts how often the path is asked for. One call shows that a failed start is not retried
    // behind the caller's back.
    int asked = 0;
    SshAgentControl nowhere{runtime.io(), state, [&] {
                              ++asked;
                              return socket_path();
                            }};
    const auto failed = run(nowhere.set_enabled(true));
    EXPECT_FALSE(failed.running);
    EXPECT_FALSE(failed.busy);
    EXPECT_FALSE(nowhere.status().busy);
    EXPECT_EQ(asked, 1);
  }
}

TEST_F(AgentTest, AStaleSocketFromAnEarlierRunIsReplaced) {
  {
    asio::io_context io;
    auto old = platform::listen_local_pipe(io.get_executor(), path);
    ASSERT_TRUE(old.listener);
    // Closing the acceptor alone leaves the socket file in place, as a program that died would.
    old.listener->acceptor().close();  // the old program died; its file stayed
  }
  // The listener's destructor removed it; make a real leftover file.
  {
    // bind() creates the file, and closing the descriptor does not remove it. The result is a
    // socket name with nobody listening behind it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The address was zeroed above, so the path
    // stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  // Binding to an existing name fails, so the agent can only start if it first recognises the file
  // as abandoned and removes it.
  EXPECT_TRUE(enable().running);
  AgentClient client(path);
  EXPECT_TRUE(client.call(testing::request_identities()));
}

}  // namespace
}  // namespace morvalen::ssh_agent

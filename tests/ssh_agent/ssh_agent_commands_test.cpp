/*
 * Drives the agent's commands through the headless app while a real socket client waits at the
 * other end. The client's calls block, so they run in std::async while the test thread pumps the
 * app, picks up the emitted events and answers them by request id. The first test is one long
 * story whose order matters: events are chosen by their index among all emitted so far, and
 * approvals, locks and counts carry over from step to step. The other two cover answers that no
 * request is waiting for and the lock on exit.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/app_fixture.hpp"
#include "common/base64.hpp"
#include "scripted_front_end.hpp"
#include "ssh_agent/ssh_agent_control.hpp"
#include "temp_folder.hpp"

namespace morvalen {
namespace {

using shell::Json;
using ssh_agent::Bytes;

class AgentCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(app->start(), ""); }

  // A missing answer is reported with the command's name and replaced by a failed one, so the test
  // goes on instead of reading an empty optional.
  shell::HeadlessApp::Answer call(const std::string& cmd, Json args = Json::object()) {
    auto answer = app->invoke_and_wait("main", cmd, std::move(args));
    EXPECT_TRUE(answer.has_value()) << cmd;
    return answer.value_or(shell::HeadlessApp::Answer{false, "no answer"});
  }
  // The payload of the n-th event of that name, once it has been raised.
  Json event(const std::string& name, std::size_t n = 0) {
    Json found;
    app->pump_until([&] {
      std::size_t seen = 0;
      for (const auto& e : app->emitted()) {
        // seen moves on only when the name matches. With n = 1 the first match compares 0 and
        // raises it to 1, and the second match is taken.
        if (e.event == name && seen++ == n) {
          EXPECT_EQ(e.label, "main");
          found = e.payload;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Counts what has been emitted up to now and does not pump, so call it after a step that has
  // already been waited for.
  std::size_t count(const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : app->emitted()) n += e.event == name;
    return n;
  }
  // A plain get() would block the thread that must pump the app for the reply to come. The zero
  // wait only polls, and get() is called once pumping has ended.
  template <typename T>
  T wait_on(std::future<T>& f) {
    app->pump_until(
        [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return f.get();
  }

  // Must stay above app and socket: its constructor sets XDG_RUNTIME_DIR before the app is made,
  // and members are destroyed in reverse, so the app is gone before its folder is removed.
  testing::TempRuntimeFolder folder;
  std::unique_ptr<shell::HeadlessApp> app = testing::make_app();
  std::filesystem::path socket = folder.path() / "orvendal.morvalen.desktop.ssh-agent.sock";
  testing::TestKey key;
};

TEST_F(AgentCommands, TheWholeRoadThroughThePage) {
  EXPECT_EQ(call("ssh_agent_status").value.dump(),
            R"({"available":true,"running":false,"busy":false})");
  EXPECT_EQ(call("ssh_agent_set_enabled", {{"enabled", true}}).value["running"], true);
  // Enabling twice is no error; the agent just stays running.
  EXPECT_EQ(call("ssh_agent_set_enabled", {{"enabled", true}}).value["running"], true);
  EXPECT_EQ(call("ssh_agent_status").value["running"], true);
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
  EXPECT_TRUE(call("ssh_agent_unlocked", {{"unlocked", true}}).ok);

  testing::AgentClient client(socket);
  auto listed =
      std::async(std::launch::async, [&] { return client.call(testing::request_identities()); });
  const Json list_request = event("ssh:list-request");
  const auto id = list_request["requestId"].get<std::uint64_t>();
  const std::string blob = base64_encode(key.blob(), Base64Form::standard);
  const std::string long_title = "line\nfeed" + std::string(300, 't');

  // One bad blob refuses the whole list; an unknown id finds nobody.
  const auto bad = call("ssh_agent_list_answer",
                        {{"requestId", id},
                         {"identities", Json::array({{{"blob", blob}, {"title", "ok"}},
                                                     {{"blob", "AAA"}, {"title", "bad"}}})}});
  // "AAA" lacks its fill, so it is not valid base64. The refusal does not use up the request: the
  // same id is still accepted below.
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "invalid_input");
  EXPECT_EQ(
      call("ssh_agent_list_answer", {{"requestId", id + 100}, {"identities", Json::array()}}).value,
      false);
  const Json good = Json::array({{{"blob", blob}, {"title", long_title}}});
  EXPECT_EQ(call("ssh_agent_list_answer", {{"requestId", id}, {"identities", good}}).value, true);
  // A request takes one answer; repeating it finds nothing pending and gives false, not an error.
  EXPECT_EQ(call("ssh_agent_list_answer", {{"requestId", id}, {"identities", good}}).value, false);

  const auto identities = testing::parse_identities(wait_on(listed).value());
  ASSERT_TRUE(identities);
  ASSERT_EQ(identities->size(), 1u);
  // The title loses its newline and is cut to 200 characters: the 8 of "linefeed" and 192 of the
  // 300 t's.
  EXPECT_EQ((*identities)[0].second, ("linefeed" + std::string(300, 't')).substr(0, 200));

  // A signature: list, approval (remembered), signature.
  const Bytes data{'c', 'h', 'a', 'l'};
  auto signed_ = std::async(std::launch::async,
                            [&] { return client.call(testing::sign_request(key.blob(), data)); });
  // Index 1, since the plain listing above raised event 0. Signing asks for the list afresh rather
  // than using the earlier answer.
  const auto second_list = event("ssh:list-request", 1);
  EXPECT_EQ(
      call("ssh_agent_list_answer", {{"requestId", second_list["requestId"]}, {"identities", good}})
          .value,
      true);
  const Json approval = event("ssh:approve-request");
  // The approval names the program at the other end of the socket. Here the client lives in the
  // test process, so that is the test's own executable.
  EXPECT_EQ(approval["app"], std::filesystem::canonical("/proc/self/exe").string());
  // rfind from position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(approval["fingerprint"].get<std::string>().rfind("SHA256:", 0), 0u);
  EXPECT_EQ(approval["title"], (*identities)[0].second);
  EXPECT_TRUE(app->window("main")->is_visible());
  EXPECT_EQ(call("ssh_agent_approve_answer",
                 {{"requestId", approval["requestId"]}, {"allow", true}, {"remember", true}})
                .value,
            true);
  const Json sign_request = event("ssh:sign-request");
  EXPECT_EQ(sign_request["blob"], blob);
  EXPECT_EQ(sign_request["data"], base64_encode(data, Base64Form::standard));
  const auto sign_id = sign_request["requestId"];
  // As with the list, a malformed signature is refused but leaves the request open for the good
  // one that follows.
  EXPECT_EQ(
      call("ssh_agent_sign_answer", {{"requestId", sign_id}, {"signature", "not base64"}}).value,
      "invalid_input");
  EXPECT_EQ(call("ssh_agent_sign_answer",
                 {{"requestId", sign_id},
                  {"signature", base64_encode(key.sign(data), Base64Form::standard)}})
                .value,
            true);
  const auto signature = testing::parse_signature(wait_on(signed_).value());
  ASSERT_TRUE(signature);
  EXPECT_EQ(
      crypto_sign_verify_detached(signature->data(), data.data(), data.size(), key.pub.data()), 0);

  // Remembered: the list and the signature are asked in one event and answered in one call; a
  // bad half refuses both, and the signature is passed on only when the list holds the key.
  const testing::TestKey other;
  const Json others = Json::array({{{"blob", base64_encode(other.blob(), Base64Form::standard)}, {"title", "otra"}}});
  // The unlisted round comes first, so the second round also shows that its failure did not cost
  // the remembered approval.
  for (const bool listed : {false, true}) {
    auto remembered = std::async(std::launch::async,
                                 [&] { return client.call(testing::sign_request(key.blob(), data)); });
    const Json both = event("ssh:list-sign-request", listed ? 1 : 0);
    EXPECT_EQ(both["blob"], blob);
    EXPECT_EQ(both["data"], base64_encode(data, Base64Form::standard));
    Json answer = {{"listRequestId", both["listRequestId"]},
                   {"identities", listed ? good : others},
                   {"requestId", both["requestId"]},
                   {"signature", "not base64"}};
    EXPECT_EQ(call("ssh_agent_answer_both", answer).value, "invalid_input");
    answer["signature"] = base64_encode(key.sign(data), Base64Form::standard);
    // Copied after the signature was made good, so the list is the only wrong half.
    Json bad_list = answer;
    bad_list["identities"] = Json::array({{{"blob", "AAA"}, {"title", "bad"}}});
    EXPECT_EQ(call("ssh_agent_answer_both", bad_list).value, "invalid_input");
    const auto answered = call("ssh_agent_answer_both", answer);
    EXPECT_TRUE(answered.ok);
    if (listed) EXPECT_EQ(answered.value, true);  // unlisted, the request may drop its signature first
    const auto reply = wait_on(remembered);
    if (!listed) {
      EXPECT_TRUE(testing::is_failure(reply));
      continue;
    }
    const auto again = testing::parse_signature(reply.value());
    ASSERT_TRUE(again);
    EXPECT_EQ(crypto_sign_verify_detached(again->data(), data.data(), data.size(), key.pub.data()), 0);
  }
  // The remembered rounds added nothing to these counts: one list for the listing and one for the
  // first signature, then one signature and one approval.
  EXPECT_EQ(count("ssh:list-request"), 2u);
  EXPECT_EQ(count("ssh:sign-request"), 1u);
  EXPECT_EQ(count("ssh:approve-request"), 1u);

  // The lock path withdraws a pending approval and fails the request.
  lock_native_state(*app);
  // The native lock closed the agent, so it is unlocked again to let the next request reach the
  // page.
  EXPECT_TRUE(call("ssh_agent_unlocked", {{"unlocked", true}}).ok);
  auto refused = std::async(std::launch::async,
                            [&] { return client.call(testing::sign_request(key.blob(), data)); });
  const auto third_list = event("ssh:list-request", 2);
  call("ssh_agent_list_answer", {{"requestId", third_list["requestId"]}, {"identities", good}});
  const Json asked_again = event("ssh:approve-request", 1);  // the lock forgot the approval
  lock_native_state(*app);
  const Json cancel = event("ssh:approve-cancel");
  // The withdrawal carries the id of the approval that was pending, which tells the page which
  // question to drop.
  EXPECT_EQ(cancel["requestId"], asked_again["requestId"]);
  EXPECT_TRUE(testing::is_failure(wait_on(refused)));
  // An answer that arrives after the withdrawal finds no request, so allowing it now has no
  // effect.
  EXPECT_EQ(call("ssh_agent_approve_answer",
                 {{"requestId", asked_again["requestId"]}, {"allow", true}, {"remember", false}})
                .value,
            false);

  // Locked by the page as well: nothing listed, and the page is not asked.
  EXPECT_TRUE(call("ssh_agent_unlocked", {{"unlocked", false}}).ok);
  const auto before = count("ssh:list-request");
  auto empty =
      std::async(std::launch::async, [&] { return client.call(testing::request_identities()); });
  // A locked agent answers a listing with an empty list, not with a failure.
  EXPECT_TRUE(testing::parse_identities(wait_on(empty).value())->empty());
  EXPECT_EQ(count("ssh:list-request"), before);

  EXPECT_EQ(call("ssh_agent_set_enabled", {{"enabled", false}}).value.dump(),
            R"({"available":true,"running":false,"busy":false})");
  // Disabling also removes the socket file, even though this client never closed its connection.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
}

TEST_F(AgentCommands, AnswersWithMalformedEntriesAreInvalidInput) {
  // In turn: an entry that is no object, a number as blob, a missing title, a null title, and a
  // good entry followed by one with surplus fill. The last shows that one bad entry spoils the
  // list wherever it stands.
  const Json cases[] = {
      Json::array({"not an object"}),
      Json::array({{{"blob", 5}, {"title", "t"}}}),
      Json::array({{{"blob", "AAAA"}}}),
      Json::array({{{"blob", "AAAA"}, {"title", nullptr}}}),
      Json::array({{{"blob", "AA=="}, {"title", "t"}}, {{"blob", "AAAA="}, {"title", "t"}}}),
  };
  for (const auto& identities : cases) {
    const auto answer =
        call("ssh_agent_list_answer", {{"requestId", 1}, {"identities", identities}});
    // No request 1 is pending, yet the result is invalid_input and not false: the entries are
    // checked before an unknown id is reported.
    EXPECT_EQ(answer.value, "invalid_input") << identities.dump();
  }
  // An empty list is well formed, so this gets as far as the id and gives false.
  EXPECT_EQ(call("ssh_agent_list_answer", {{"requestId", 1}, {"identities", Json::array()}}).value,
            false);
  // null is an accepted value for a signature, unlike text that is not base64; only the unknown id
  // makes this false.
  EXPECT_EQ(call("ssh_agent_sign_answer", {{"requestId", 1}, {"signature", nullptr}}).value, false);
  EXPECT_EQ(
      call("ssh_agent_approve_answer", {{"requestId", 1}, {"allow", true}, {"remember", true}})
          .value,
      false);
}

TEST_F(AgentCommands, AnExitRequestLocksTheAgent) {
  EXPECT_TRUE(call("ssh_agent_unlocked", {{"unlocked", true}}).ok);
  auto control = app->states().get<ssh_agent::SshAgentControl>();
  ASSERT_NE(control, nullptr);
  // Checked first, so that the last line shows a change and not a state that held all along.
  ASSERT_TRUE(control->agent()->unlocked());
  app->request_exit(0);
  // The exit is carried out while the app is pumped, so the lock is looked at only once an exit
  // status is there.
  ASSERT_TRUE(app->pump_until([&] { return app->exit_status().has_value(); }));
  EXPECT_FALSE(control->agent()->unlocked());
}

}  // namespace
}  // namespace morvalen

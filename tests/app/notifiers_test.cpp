/*
 * Checks the events that the SSH agent and browser extension notifiers send to the main window,
 * and what they do to the windows on the way. Calls go in through the notifiers, the test pumps
 * the app as its main thread, and the emitted list shows label, event name and payload. That list
 * grows for the life of the app, so tests index it by position.
 */
#include "app/notifiers.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"

namespace morvalen {
namespace {

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(app->start(), ""); }
  std::unique_ptr<shell::HeadlessApp> app = testing::make_app();
  // Both notifiers are built from app, so app has to be declared before them: members are
  // initialised in the order of their declaration.
  std::shared_ptr<SshAgentNotifier> ssh = make_ssh_agent_notifier(*app);
  std::shared_ptr<ExtBridgeNotifier> ext = make_ext_bridge_notifier(*app);

  // n counts all events since the app was made, not new ones, which is why one test drains 1, then
  // 2, then 3.
  std::vector<shell::HeadlessApp::Emitted> drain(std::size_t n) {
    app->pump_until([&] { return app->emitted().size() >= n; });
    return app->emitted();
  }
};

TEST_F(NotifierTest, RequestsCarryTheirPayloadsToMain) {
  // Payloads carry bytes as padded base64: 0, 0, 0 gives AAAA and the lone 11 gives Cw==, while
  // 0xff 0xfe gives //4=.
  const std::uint8_t blob[] = {0, 0, 0, 11};
  const std::uint8_t data[] = {0xff, 0xfe};
  // Calls come from another thread, yet the events must arrive in the order of the calls.
  std::thread worker([&] {
    ssh->list_request(1);
    ssh->sign_request(2, blob, data);
    ssh->approve_cancel(3);
    ext->pair_cancel(4);
    ext->pairings_changed();
    ext->signin_cancel(5);
    // The list id comes first here: 6 ends up as listRequestId and 7 as requestId.
    ssh->list_and_sign_request(6, 7, blob, data);
  });
  worker.join();
  const auto events = drain(7);
  ASSERT_EQ(events.size(), 7u);
  for (const auto& e : events) EXPECT_EQ(e.label, "main");
  EXPECT_EQ(events[0].event, "ssh:list-request");
  EXPECT_EQ(events[0].payload.dump(), R"({"requestId":1})");
  EXPECT_EQ(events[1].payload.dump(), R"({"requestId":2,"blob":"AAAACw==","data":"//4="})");
  EXPECT_EQ(events[2].event, "ssh:approve-cancel");
  EXPECT_EQ(events[3].event, "ext:pair-cancel");
  EXPECT_EQ(events[4].event, "ext:pairings-changed");
  EXPECT_TRUE(events[4].payload.is_null());
  EXPECT_EQ(events[5].event, "ext:signin-cancel");
  EXPECT_EQ(events[6].event, "ssh:list-sign-request");
  EXPECT_EQ(events[6].payload.dump(), R"({"requestId":7,"blob":"AAAACw==","data":"//4=","listRequestId":6})");
}

TEST_F(NotifierTest, ApprovalsBringTheMainWindowForwardAndHideQuick) {
  shell::WindowOptions quick;
  quick.label = "quick";
  auto q = app->create_window(quick);
  auto main = app->window("main");
  main->hide();

  ext->signin_request(9, "Chrome", "pub", false);
  drain(1);
  EXPECT_FALSE(main->is_visible());  // without consent the windows stay as they are
  EXPECT_TRUE(q->is_visible());

  ssh->approve_request(10, "/usr/bin/ssh", "SHA256:abc", "servidor");
  const auto events = drain(2);
  EXPECT_TRUE(main->is_visible());
  EXPECT_FALSE(q->is_visible());
  EXPECT_EQ(events[1].payload.dump(),
            R"({"requestId":10,"app":"/usr/bin/ssh","fingerprint":"SHA256:abc","title":"servidor"})");

  // Hidden again because the approval above brought it forward; otherwise the check after the
  // pairing request would prove nothing.
  main->hide();
  ext->pair_request(11, "Firefox");
  drain(3);
  EXPECT_TRUE(main->is_visible());
}

TEST_F(NotifierTest, TextsThatAreNotUtf8ReachThePageWithReplacementCharacters) {
  // A program's path holds any bytes: the page gets each stray one as U+FFFD.
  ssh->approve_request(12, "/opt/bin\xff\xfe/ssh", "SHA256:abc", "t\xc3");
  const auto events = drain(1);
  ASSERT_EQ(events.size(), 1u);
  // Two stray bytes give two replacement characters, not one for the run; the title's lone lead
  // byte, cut off by the end of the text, gives one.
  EXPECT_EQ(events[0].payload["app"], "/opt/bin\uFFFD\uFFFD/ssh");
  EXPECT_EQ(events[0].payload["title"], "t\uFFFD");
}

TEST_F(NotifierTest, AGoneMainWindowIsCreatedAgainForAnApproval) {
  auto bare = testing::make_app();  // set-up never ran: no main window yet
  auto notifier = make_ext_bridge_notifier(*bare);
  notifier->signin_request(1, "Edge", "pub", true);
  // The window is made while the app is pumped, so its existence is waited for, not expected right
  // after the call.
  bare->pump_until([&] { return bare->window("main") != nullptr; });
  ASSERT_NE(bare->window("main"), nullptr);
  EXPECT_TRUE(bare->window("main")->is_visible());
}

}  // namespace
}  // namespace morvalen

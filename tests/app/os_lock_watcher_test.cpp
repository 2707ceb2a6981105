#include "app/os_lock_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/main_window.hpp"
#include "app_fixture.hpp"
#include "fakes/fake_session_events.hpp"
#include "ssh_agent/ssh_agent_control.hpp"

namespace morvalen {
namespace {

using platform::SessionEvent;
using testing::FakeSessionEvents;

shell::WindowOptions quick_options() {
  shell::WindowOptions options;
  options.label = "quick";
  return options;
}

// The watcher's thread over a scripted source, with the handle it reads under the
// test's control.
class OsLockWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(app->start(), "");
    quick = app->create_window(quick_options());
    ASSERT_NE(quick, nullptr);
    agent()->set_unlocked();
    handle = app.get();
    thread = std::thread([this] {
      run_os_lock_watcher(source, [this] { return handle.load(); });
      ended = true;
    });
  }

  void TearDown() override {
    source.stop();
    // A handler may still be waiting for the main thread.
    app->pump_until([this] { return ended.load(); });
    thread.join();
  }

  std::shared_ptr<ssh_agent::SshAgentState> agent() {
    return app->states().get<ssh_agent::SshAgentControl>()->agent();
  }

  // Delivers one event and pumps the main thread until its handler has returned.
  void deliver(SessionEvent event) {
    const int before = source.channel()->handled_count();
    source.channel()->push(event);
    ASSERT_TRUE(app->pump_until([&] { return source.channel()->handled_count() == before + 1; }));
  }

  std::vector<shell::Json> os_locks() {
    std::vector<shell::Json> payloads;
    for (const auto& e : app->emitted()) {
      EXPECT_EQ(e.label, "main");
      EXPECT_EQ(e.event, "os:lock");
      payloads.push_back(e.payload);
    }
    return payloads;
  }

  std::unique_ptr<shell::HeadlessApp> app = testing::make_app();
  std::shared_ptr<shell::Window> quick;
  FakeSessionEvents source;
  std::atomic<shell::AppHandle*> handle{nullptr};
  std::atomic<bool> ended{false};
  std::thread thread;
};

TEST_F(OsLockWatcherTest, LockAndSuspendLockTheAgentRaiseOsLockAndHideTheQuickWindow) {
  const struct {
    SessionEvent event;
    const char* payload;
  } cases[] = {{SessionEvent::screen_locked, "screen-locked"}, {SessionEvent::suspend, "suspend"}};
  std::vector<shell::Json> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    agent()->set_unlocked();
    quick->show();
    deliver(c.event);
    expected.push_back(c.payload);
    // Each event runs the steps again: one os:lock per event, in order.
    EXPECT_EQ(os_locks(), expected);
    EXPECT_FALSE(agent()->unlocked());
    EXPECT_FALSE(quick->is_visible());
    EXPECT_TRUE(app->window("main")->is_visible());  // the main window is left alone
  }
  deliver(SessionEvent::screen_locked);  // a lock while already locked still raises one
  EXPECT_EQ(os_locks().size(), 3u);
  EXPECT_EQ(os_locks().back(), "screen-locked");
}

TEST_F(OsLockWatcherTest, NothingHappensUntilTheHandleIsFilled) {
  handle = nullptr;
  deliver(SessionEvent::screen_locked);
  deliver(SessionEvent::suspend);
  app->pump();
  EXPECT_TRUE(app->emitted().empty());
  EXPECT_TRUE(agent()->unlocked());
  EXPECT_TRUE(quick->is_visible());

  handle = app.get();  // read anew for every event
  deliver(SessionEvent::suspend);
  EXPECT_EQ(os_locks(), std::vector<shell::Json>{"suspend"});
  EXPECT_FALSE(agent()->unlocked());
}

TEST(OsLockWatcher, WithoutTheAgentStateOrAQuickWindowOnlyTheEventIsRaised) {
  auto app = testing::make_app();  // not started: no agent state, no windows yet
  ASSERT_NE(app->create_window(main_window_options()), nullptr);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    on_os_lock(app.get(), SessionEvent::screen_locked);
    done = true;
  });
  ASSERT_TRUE(app->pump_until([&] { return done.load(); }));
  watcher.join();
  app->pump();
  ASSERT_EQ(app->emitted().size(), 1u);
  EXPECT_EQ(app->emitted()[0].event, "os:lock");
  EXPECT_EQ(app->emitted()[0].payload, "screen-locked");
}

TEST(OsLockWatcher, SetupStartsTheWatcherOnceWithTheHandleFilled) {
  auto app = testing::make_app();
  auto channel = std::make_shared<FakeSessionEvents::Channel>();
  int made = 0;
  shell::AppHandle* handle_at_start = nullptr;
  set_session_events_factory([&] {
    ++made;
    handle_at_start = global_app_handle();
    return std::make_unique<FakeSessionEvents>(channel);
  });
  ASSERT_EQ(app->start(), "");
  set_session_events_factory([] { return FakeSessionEvents::ended(); });
  EXPECT_EQ(made, 1);
  EXPECT_NE(handle_at_start, nullptr);
  // The source runs on a thread of its own: set-up has returned while it still runs.
  std::unique_lock lock(channel->mutex);
  ASSERT_TRUE(
      channel->changed.wait_for(lock, std::chrono::seconds(5), [&] { return channel->running; }));
  lock.unlock();
  channel->stop();
  lock.lock();
  EXPECT_TRUE(
      channel->changed.wait_for(lock, std::chrono::seconds(5), [&] { return !channel->running; }));
}

}  // namespace
}  // namespace morvalen

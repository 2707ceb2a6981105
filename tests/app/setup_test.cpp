/*
 * Runs set-up, window events and exit on a headless app and reads the outcome from its windows,
 * managed states and exit status. Every test makes its own app. The states tested here are managed
 * as soon as the app is made, while the main window and the global handle are checked after
 * start(). Where an effect may come after the call that caused it, the test waits with pump_until
 * before it checks.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/states.hpp"
#include "app_fixture.hpp"
#include "fakes/temp_dir.hpp"

namespace morvalen {
namespace {

TEST(Setup, CreatesTheMainWindowAndFillsTheGlobalHandle) {
  auto app = testing::make_app();
  ASSERT_EQ(app->start(), "");
  ASSERT_EQ(app->created_windows().size(), 1u);
  const auto& options = app->created_windows()[0];
  EXPECT_EQ(options.label, "main");
  EXPECT_EQ(options.title, "Morvalen");
  EXPECT_EQ(options.width, 1200);
  EXPECT_EQ(options.height, 800);
  EXPECT_EQ(options.min_width, 960);
  EXPECT_EQ(options.min_height, 640);
  EXPECT_TRUE(app->window("main")->is_visible());
  EXPECT_NE(global_app_handle(), nullptr);
}

// The app is not started here: these states must be in place before set-up runs. Every one begins
// locked, unavailable or empty.
TEST(Setup, TheStartStatesAreManagedEmpty) {
  auto app = testing::make_app();
  auto clipboard = app->states().get<ClipboardState>();
  ASSERT_NE(clipboard, nullptr);
  EXPECT_FALSE(clipboard->inner.armed);
  ASSERT_NE(app->states().get<CaptureState>(), nullptr);
  EXPECT_FALSE(app->states().get<CaptureState>()->decoded.has_value());
  EXPECT_FALSE(app->states().get<SessionFlag>()->unlocked);
  EXPECT_FALSE(app->states().get<PasswordsFlag>()->available);
  EXPECT_FALSE(app->states().get<ShortcutHolder>()->main.has_value());
  auto update = app->states().get<UpdateState>();
  ASSERT_NE(update, nullptr);
  EXPECT_TRUE(std::holds_alternative<UpdateState::Idle>(update->pending));
  // A second state of a type already managed is refused.
  EXPECT_FALSE(app->states().manage(std::make_shared<SessionFlag>()));
}

TEST(WindowEvents, ClosingTheMainWindowHidesItAndASecondLaunchBringsItBack) {
  auto app = testing::make_app();
  ASSERT_EQ(app->start(), "");
  auto main = app->window("main");
  app->window_event("main", shell::WindowEvent::close_requested);
  EXPECT_FALSE(main->is_visible());
  EXPECT_FALSE(app->exit_status().has_value());  // the application keeps running

  // The second launch is only a signal, so the window may still be hidden when the call returns;
  // pumping lets the show happen.
  app->second_instance();
  ASSERT_TRUE(app->pump_until([&] { return main->is_visible(); }));
  EXPECT_TRUE(main->is_focused());
  EXPECT_EQ(app->created_windows().size(), 1u);  // brought forward, not created again
}

TEST(WindowEvents, TheWindowManagersCloseHidesQuickAndCancelsCapture) {
  auto app = testing::make_app();
  ASSERT_EQ(app->start(), "");
  shell::WindowOptions options;
  options.label = "quick";
  auto quick = app->create_window(options);
  app->window_event("quick", shell::WindowEvent::close_requested);
  EXPECT_FALSE(quick->is_visible());
  EXPECT_EQ(app->window("quick"), quick);  // hidden, as its own hide does, not destroyed

  // Alt+F4 on the capture overlay is its cancel: the kept text goes, main comes back.
  auto main = app->window("main");
  // Hidden first, so that its being visible at the end can only come from the cancel.
  main->hide();
  options.label = "capture";
  ASSERT_NE(app->create_window(options), nullptr);
  auto capture = app->states().get<CaptureState>();
  capture->decoded.emplace(SecureBuffer::from_text("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV"));
  app->window_event("capture", shell::WindowEvent::close_requested);
  EXPECT_EQ(app->window("capture"), nullptr);
  EXPECT_FALSE(capture->decoded.has_value());
  EXPECT_TRUE(app->pump_until([&] { return main->is_visible(); }));
}

// A plain file stands where a parent folder is needed, so creating the data folder fails whatever
// the user's permissions are, even for root.
TEST(Setup, AFolderThatCannotHoldTheDataFailsSetUpWithTheReason) {
  testing::TempDir temp;
  const auto blocker = temp.path() / "a-file";
  testing::write_bytes(blocker, {'x'});
  const std::string data_home = (blocker / "data").string();
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  const std::string kept = old ? old : "";
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  // The changed variable covers both making and starting the app, and is put back before the
  // checks so that later tests in this process see the old value.
  auto app = testing::make_app();
  const std::string error = app->start();
  old ? ::setenv("XDG_DATA_HOME", kept.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  EXPECT_NE(error.find(data_home), std::string::npos) << error;
  EXPECT_NE(error.find("cannot be created"), std::string::npos) << error;
  EXPECT_TRUE(app->created_windows().empty());
}

TEST(RunEvents, AnExitRequestWipesTheKeptQrText) {
  auto app = testing::make_app();
  ASSERT_EQ(app->start(), "");
  auto capture = app->states().get<CaptureState>();
  capture->decoded.emplace(SecureBuffer::from_text("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV"));
  app->request_exit(0);
  // Exit is not immediate: the status appears while the loop is pumped, and the kept text must be
  // gone by then.
  ASSERT_TRUE(app->pump_until([&] { return app->exit_status().has_value(); }));
  EXPECT_EQ(*app->exit_status(), 0);
  EXPECT_FALSE(capture->decoded.has_value());
}

}  // namespace
}  // namespace morvalen

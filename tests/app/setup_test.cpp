#include <gtest/gtest.h>

#include "app/states.hpp"
#include "app_fixture.hpp"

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

  app->window_event("capture", shell::WindowEvent::close_requested);  // no case for capture
  app->second_instance();
  ASSERT_TRUE(app->pump_until([&] { return main->is_visible(); }));
  EXPECT_TRUE(main->is_focused());
  EXPECT_EQ(app->created_windows().size(), 1u);  // brought forward, not created again
}

TEST(RunEvents, AnExitRequestWipesTheKeptQrText) {
  auto app = testing::make_app();
  ASSERT_EQ(app->start(), "");
  auto capture = app->states().get<CaptureState>();
  capture->decoded.emplace(SecureBuffer::from_text("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP"));
  app->request_exit(0);
  ASSERT_TRUE(app->pump_until([&] { return app->exit_status().has_value(); }));
  EXPECT_EQ(*app->exit_status(), 0);
  EXPECT_FALSE(capture->decoded.has_value());
}

}  // namespace
}  // namespace morvalen

// Reads the real X screen: a code from qrencode is drawn in a window of its own at
// a known place, then grabbed and decoded through the commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/app_fixture.hpp"
#include "app/capture_commands.hpp"
#include "app/main_window.hpp"
#include "capture/shown_code.hpp"

namespace morvalen {
namespace {

using shell::Json;

using testing::ShownCode;

const std::string kLink = "otpauth://totp/ACME:alice?secret=JBFHX9CSUMMI2IFV&issuer=ACME";

// Runs the capture commands in a headless app whose screen is the real X11 one. A fresh app is
// built for each test, so no decoded link carries over.
class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, and the test body is then not run, so app is not used
    // while null.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    app = testing::make_app();
    app->states().manage(
        std::make_shared<CaptureScreen>(CaptureScreen{platform::make_x11_screen()}));
    ASSERT_TRUE(create_main_window(*app));
  }

  // Starts a capture and then sends the rectangle from the capture window, in that order. It does
  // not confirm, so a decoded link is still there for capture_take. A missing answer is recorded
  // as a failure and replaced by {false, "no answer"}, since a function that returns a value
  // cannot use ASSERT.
  shell::HeadlessApp::Answer region(int x, int y, int w, int h) {
    auto start = app->invoke_and_wait("main", "capture_start", Json::object());
    EXPECT_TRUE(start && start->ok);
    auto a = app->invoke_and_wait("capture", "capture_region",
                                  {{"rect", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}}});
    EXPECT_TRUE(a);
    return a.value_or(shell::HeadlessApp::Answer{false, "no answer"});
  }

  std::unique_ptr<shell::HeadlessApp> app;
};

TEST_F(X11CaptureTest, TheScreenHasAMonitorAndAPointer) {
  auto screen = platform::make_x11_screen();
  const auto monitors = screen->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_FALSE(monitors->empty());
  EXPECT_GT(monitors->front().width, 0);
  // The display is shared with the other tests, which may hold it busy for a moment.
  std::optional<platform::ScreenPoint> pointer;
  // Tries up to 50 times with 100 ms between, so it gives up after about five seconds.
  for (int i = 0; i < 50 && !pointer; ++i) {
    pointer = screen->pointer();
    if (!pointer) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(pointer);
  EXPECT_FALSE(screen->grab(-1, 0, 10, 10));  // outside the root window: refused, no exit
  EXPECT_FALSE(screen->grab(0, 0, 100000, 10));
}

TEST_F(X11CaptureTest, CodesOnTheScreenGiveTheirPreviewOrTheirError) {
  struct {
    const char* name;
    std::string text;
    bool inverted;
    Json preview;  // null: an error
    std::string error;
  } cases[] = {
      {"otpauth",
       kLink,
       false,
       {{"kind", "otpauth"}, {"issuer", "ACME"}, {"account", "alice"}},
       ""},
      {"inverted",
       kLink,
       true,
       {{"kind", "otpauth"}, {"issuer", "ACME"}, {"account", "alice"}},
       ""},
      {"migration",
       "otpauth-migration://offline?data=CjEKCkhlbGxv",
       false,
       {{"kind", "migration"}, {"issuer", nullptr}, {"account", nullptr}},
       ""},
      {"no_secret", "otpauth://totp/ACME:alice?issuer=ACME", false, nullptr, "invalid_input"},
      {"plain_text", "just some words", false, nullptr, "invalid_input"},
  };
  // The top-left corner: other tests' centred windows stay clear of it.
  const int x = 16;
  const int y = 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop: its window is gone before the next code is drawn at the same
    // place.
    ShownCode code(c.text, x, y, c.inverted);
    // Leaves 10 pixels around the code: from 16 - 10 = 6, with the side plus 20.
    const auto a = region(x - 10, y - 10, code.side() + 20, code.side() + 20);
    if (c.preview.is_null()) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, c.error);
      // A refused code must leave nothing behind to take.
      EXPECT_TRUE(app->invoke_and_wait("main", "capture_take", Json::object())->value.is_null());
      continue;
    }
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, c.preview);
    const auto taken = app->invoke_and_wait("main", "capture_take", Json::object());
    EXPECT_EQ(taken->value, c.text);
    // The first take emptied the state, so the next pass also starts without a link.
    EXPECT_TRUE(app->invoke_and_wait("main", "capture_take", Json::object())->value.is_null());
  }
}

TEST_F(X11CaptureTest, ACodePartlyOutsideTheRegionIsNotRead) {
  ShownCode code(kLink, 16, 16);
  // Starts halfway across the code, so its left half is missing from the grab.
  const auto a = region(16 + code.side() / 2, 16, code.side(), code.side());
  EXPECT_EQ(a.value, "no_qr");
}

TEST_F(X11CaptureTest, ARegionPastTheRightEdgeIsCutAndRead) {
  const int width = testing::x_screen_width();
  ShownCode code(kLink, width - 200, 16);
  // A wider code would itself run off the screen and could not be read whatever the region.
  ASSERT_LE(code.side(), 200);
  // The region reaches 180 pixels past the edge, yet its centre is 20 pixels inside it. On a
  // screen 1920 wide it runs from 1700 to 2100 with its centre at 1900, and 220 pixels are left
  // after the cut, with the whole code among them.
  const auto a = region(width - 220, 6, 400, code.side() + 20);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["issuer"], "ACME");
}

}  // namespace
}  // namespace morvalen

/*
 * Drives the screen capture commands through a headless app whose screen is a fake holding a drawn
 * picture. Starting opens a window over one monitor, a region sent from that window is grabbed and
 * decoded into a preview, and confirming or cancelling closes the window. The decoded text waits
 * in shared state until the main window takes it, so the tests check both what each answer reveals
 * and when the waiting text disappears. A region needs an open capture window, which is why the
 * tests start a capture first.
 */
#include "app/capture_commands.hpp"

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "app/main_window.hpp"
#include "app/states.hpp"
#include "capture/qr_image.hpp"
#include "fakes/fake_screen.hpp"

namespace morvalen {
namespace {

using shell::Json;
using testing::Canvas;
using testing::FakeScreen;

// Kept apart from the link so that a test can search an answer for this value alone.
const std::string kSecret = "JBFHX9CSUMMI2IFV";
const std::string kLink =
    "otpauth://totp/ACME:alice@example.com?secret=" + kSecret + "&issuer=ACME";

class CaptureCommandsTest : public ::testing::Test {
 protected:
  // The fixture and the app share the fake screen, so a test can change the picture and read the
  // recorded grabs while the app is using it. A failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    app = testing::make_app();
    screen = std::make_shared<FakeScreen>();
    app->states().manage(
        std::make_shared<CaptureScreen>(CaptureScreen{screen, std::chrono::milliseconds(0)}));
    ASSERT_TRUE(create_main_window(*app));
  }

  // A missing answer is recorded as a test failure and replaced by one with ok set to false, so
  // callers can read the result without checking an optional.
  shell::HeadlessApp::Answer call(const std::string& window, const std::string& command,
                                  Json args = Json::object()) {
    auto answer = app->invoke_and_wait(window, command, std::move(args));
    EXPECT_TRUE(answer) << command << " did not answer";
    return answer.value_or(shell::HeadlessApp::Answer{false, "no answer"});
  }

  // Gives null when no window has the label. The cast is unchecked and relies on the headless app
  // holding headless windows. The raw pointer owns nothing, so look the window up again after a
  // command that may close or replace it.
  shell::HeadlessWindow* window(const std::string& label) {
    return static_cast<shell::HeadlessWindow*>(app->window(label).get());
  }

  // A 1920 x 1080 screen showing one code at (x, y), four pixels per module.
  void show_code(const std::string& text, int x = 400, int y = 300) {
    Canvas canvas(1920, 1080, {128, 128, 128});
    canvas.draw(testing::qrencode(text), x, y, 4);
    screen->set_picture(std::move(canvas.image));
  }

  // The numbers are CSS pixels counted from the corner of the capture window, not screen pixels;
  // the command applies the window's scale and position.
  static Json rect(double x, double y, double w, double h) {
    return {{"rect", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}}};
  }

  // A null answer means that no text is waiting. A successful take also empties the state, so
  // calling this as a check changes what later calls see.
  std::optional<std::string> take() {
    const auto a = call("main", "capture_take");
    EXPECT_TRUE(a.ok);
    if (a.value.is_null()) return std::nullopt;
    return a.value.get<std::string>();
  }

  std::unique_ptr<shell::HeadlessApp> app;
  std::shared_ptr<FakeScreen> screen;
};

TEST_F(CaptureCommandsTest, StartCoversTheMonitorUnderThePointerAndHidesTheOtherWindows) {
  // The second monitor spans x 1920 to 4479 and y -200 to 1239, so the pointer at (2500, 300) is
  // on it. Its negative y also checks that the origin keeps its sign on the way to the window.
  screen->set_monitors(std::vector<platform::MonitorArea>{{0, 0, 1920, 1080, true},
                                                          {1920, -200, 2560, 1440, false}});
  screen->set_pointer(platform::ScreenPoint{2500, 300});
  // A second ordinary window shows that hiding is not limited to the main one.
  shell::WindowOptions quick;
  quick.label = "quick";
  ASSERT_TRUE(app->create_window(quick));

  const auto a = call("main", "capture_start");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_TRUE(a.value.is_null());
  auto* capture = window("capture");
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(capture->position, std::make_pair(1920, -200));
  EXPECT_EQ(capture->size, std::make_pair(2560, 1440));
  EXPECT_TRUE(capture->is_visible());
  EXPECT_TRUE(capture->is_focused());
  EXPECT_FALSE(app->window("main")->is_visible());
  EXPECT_FALSE(app->window("quick")->is_visible());

  // These are the options the window was created with, while the checks above read its present
  // state. That is how it can be visible now and still have been created hidden.
  const auto& o = app->created_windows().back();
  EXPECT_EQ(o.label, "capture");
  EXPECT_EQ(o.path, "/index.html");
  EXPECT_EQ(o.title, "Capturar QR de la pantalla");
  EXPECT_FALSE(o.visible);  // shown only once it covers the monitor
  EXPECT_FALSE(o.decorations);
  EXPECT_FALSE(o.shadow);
  EXPECT_FALSE(o.resizable);
  EXPECT_TRUE(o.skip_taskbar);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_TRUE(o.transparent);
  EXPECT_EQ(o.background[3], 0);
}

TEST_F(CaptureCommandsTest, StartWithoutAnyMonitorFailsAndBringsTheMainWindowBack) {
  // Hidden first, so that finding it visible at the end proves the failed start showed it.
  app->window("main")->hide();
  screen->set_monitors(std::nullopt);  // no display
  const auto a = call("main", "capture_start");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "failed");
  EXPECT_EQ(app->window("capture"), nullptr);
  // The window need not be back by the time the command answers, so the app's loop runs until it
  // is.
  app->pump_until([&] { return app->window("main")->is_visible(); });
  EXPECT_TRUE(app->window("main")->is_visible());
}

TEST_F(CaptureCommandsTest, ARegionAnswersOnlyThePreviewAndConfirmHandsTheTextOver) {
  show_code(kLink, 400, 300);
  ASSERT_TRUE(call("main", "capture_start").ok);
  // The rectangle begins 20 pixels left of and above the code, so the whole code lies inside it.
  const auto a = call("capture", "capture_region", rect(380, 280, 200, 200));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value,
            (Json{{"kind", "otpauth"}, {"issuer", "ACME"}, {"account", "alice@example.com"}}));
  // Searches the whole serialized answer, so the secret would be found under any key.
  EXPECT_EQ(a.value.dump().find(kSecret), std::string::npos);
  ASSERT_EQ(screen->grabs().size(), 1u);
  EXPECT_EQ(screen->grabs()[0].x, 380);
  EXPECT_EQ(screen->grabs()[0].width, 200u);
  EXPECT_TRUE(window("capture")->is_visible());  // back for the confirmation
  EXPECT_TRUE(window("capture")->is_focused());
  // Decoding alone must not notify the main window; that waits for the confirmation.
  EXPECT_TRUE(app->emitted().empty());

  ASSERT_TRUE(call("capture", "capture_confirm").ok);
  EXPECT_EQ(app->window("capture"), nullptr);
  // The event and the main window's return are awaited together, as neither is assumed to be
  // complete when the confirmation answers.
  app->pump_until([&] { return !app->emitted().empty() && app->window("main")->is_visible(); });
  EXPECT_TRUE(app->window("main")->is_visible());
  ASSERT_EQ(app->emitted().size(), 1u);
  EXPECT_EQ(app->emitted()[0].label, "main");
  EXPECT_EQ(app->emitted()[0].event, "capture:ready");
  // The event carries no text. The main window has to fetch it with the take command.
  EXPECT_TRUE(app->emitted()[0].payload.is_null());

  // The text outlives the capture window but can be taken once: the first call gets the link, the
  // second finds nothing.
  EXPECT_EQ(take(), kLink);
  EXPECT_EQ(take(), std::nullopt);
}

TEST_F(CaptureCommandsTest, TheCapturedTextIsKeptExactlyAsDecoded) {
  // Contains what the preview cleans up: outer blanks, a capital scheme, an escaped space and an
  // empty issuer that falls back to the label. Taking it must still return every character.
  const std::string shouting = "  OTPAUTH://TOTP/Bank%20One:BOB?SECRET=ABC+DEF&ISSUER=  \n";
  show_code(shouting);
  ASSERT_TRUE(call("main", "capture_start").ok);
  const auto a = call("capture", "capture_region", rect(350, 250, 400, 400));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, (Json{{"kind", "otpauth"}, {"issuer", "Bank One"}, {"account", "BOB"}}));
  EXPECT_EQ(take(), shouting);
}

TEST_F(CaptureCommandsTest, RefusedRegionsAndCodes) {
  // The size rows show that both sides are checked, and in physical pixels: 15.4 wide is refused
  // despite a height of 300, while 10 at scale 2 becomes 20 and reaches the grab. In cut_code the
  // rectangle starts 50 pixels inside the code at (400, 300), so its left and top edges are lost.
  // A rectangle off every monitor fails without a grab, and not as invalid input.
  struct {
    const char* name;
    std::string code;  // empty: nothing on the screen
    double scale;
    Json args;
    std::string error;
    bool grabbed;
  } cases[] = {
      {"too_small", kLink, 1.0, rect(0, 0, 10, 10), "invalid_input", false},
      {"too_narrow", kLink, 1.0, rect(0, 0, 15.4, 300), "invalid_input", false},
      {"small_but_scaled", "", 2.0, rect(0, 0, 10, 10), "no_qr", true},
      {"no_code", "", 1.0, rect(0, 0, 300, 300), "no_qr", true},
      {"plain_text", "hello world", 1.0, rect(350, 250, 400, 400), "invalid_input", true},
      {"web_address", "https://example.com/?secret=X", 1.0, rect(350, 250, 400, 400),
       "invalid_input", true},
      {"no_secret", "otpauth://totp/A:b?issuer=A", 1.0, rect(350, 250, 400, 400), "invalid_input",
       true},
      {"empty_secret", "otpauth://totp/A:b?secret=", 1.0, rect(350, 250, 400, 400), "invalid_input",
       true},
      {"cut_code", kLink, 1.0, rect(450, 350, 200, 200), "no_qr", true},
      {"off_every_monitor", kLink, 1.0, rect(-5000, 0, 200, 200), "failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.code.empty())
      screen->set_picture(Canvas(1920, 1080).image);
    else
      show_code(c.code);
    ASSERT_TRUE(call("main", "capture_start").ok);
    // Each start makes a new window, so the scale has to be set after it and again for every row.
    window("capture")->scale = c.scale;
    // The fake keeps the grabs of earlier rows, so only growth of the list tells whether this row
    // caused one.
    const auto before = screen->grabs().size();
    const auto a = call("capture", "capture_region", c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
    EXPECT_EQ(screen->grabs().size() > before, c.grabbed);
    EXPECT_TRUE(window("capture")->is_visible());  // ready for another try
    // A refused region leaves no text waiting.
    EXPECT_EQ(take(), std::nullopt);
  }
  // A drag of 10 x 10 CSS pixels at scale 2 grabs 20 x 20 physical pixels.
  const auto grabs = screen->grabs();
  // The first two rows are refused before grabbing, so the first recorded grab belongs to
  // small_but_scaled.
  EXPECT_EQ(grabs[0].width, 20u);
  EXPECT_EQ(grabs[0].height, 20u);
}

TEST_F(CaptureCommandsTest, ARectWithoutItsNumbersIsRefusedByTheShell) {
  ASSERT_TRUE(call("main", "capture_start").ok);
  // In turn: a missing height, a string in place of a number, a null rectangle and no rectangle at
  // all.
  for (Json args : {Json{{"rect", {{"x", 0}, {"y", 0}, {"width", 100}}}},
                    Json{{"rect", {{"x", "0"}, {"y", 0}, {"width", 100}, {"height", 100}}}},
                    Json{{"rect", nullptr}}, Json::object()}) {
    const auto a = call("capture", "capture_region", args);
    EXPECT_FALSE(a.ok);
    // Neither of these two error codes may appear, which sets malformed arguments apart from a
    // well-formed rectangle that is refused. The actual wording is left open.
    EXPECT_FALSE(a.value == "invalid_input" || a.value == "failed") << a.value;
  }
  EXPECT_TRUE(screen->grabs().empty());
}

TEST_F(CaptureCommandsTest, ScaleAndWindowPositionTurnCssPixelsIntoScreenPixels) {
  screen->set_monitors(
      std::vector<platform::MonitorArea>{{0, 0, 1920, 1080, true}, {1920, 0, 3840, 2160, false}});
  screen->set_pointer(platform::ScreenPoint{2000, 10});
  Canvas canvas(3840, 2160);
  canvas.draw(testing::qrencode(kLink), 1000, 600, 8);
  // The picture's corner sits at screen x 1920, so the code drawn at (1000, 600) is at screen
  // (2920, 600). The region below covers x 2821 to 3620 and y 500 to 1299, which takes in the
  // start of the code with room to spare.
  screen->set_picture(std::move(canvas.image), 1920, 0);
  ASSERT_TRUE(call("main", "capture_start").ok);
  window("capture")->scale = 2.0;
  const auto a = call("capture", "capture_region", rect(450.25, 250, 400, 400));
  ASSERT_TRUE(a.ok) << a.value;
  const auto g = screen->grabs().at(0);
  EXPECT_EQ(g.x, 1920 + 901);  // 900.5 rounds away from zero
  EXPECT_EQ(g.y, 500);
  EXPECT_EQ(g.width, 800u);
}

TEST_F(CaptureCommandsTest, ARegionPastTheRightEdgeIsCutAndStillDecoded) {
  show_code(kLink, 1920 - 300, 500);
  ASSERT_TRUE(call("main", "capture_start").ok);
  // The rectangle starts at x 1580 and would end at 2180, but the screen ends at 1920, which
  // leaves 340 pixels.
  const auto a = call("capture", "capture_region", rect(1920 - 340, 460, 600, 360));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(screen->grabs()[0].width, 340u);
  EXPECT_EQ(take(), kLink);
}

TEST_F(CaptureCommandsTest, AFailedGrabAnswersFailedAndShowsTheWindowAgain) {
  screen->fail_grabs(true);
  // Starting still succeeds while grabs fail, so the error first appears with the region.
  ASSERT_TRUE(call("main", "capture_start").ok);
  const auto a = call("capture", "capture_region", rect(0, 0, 100, 100));
  EXPECT_EQ(a.value, "failed");
  EXPECT_TRUE(window("capture")->is_visible());
}

TEST_F(CaptureCommandsTest, MigrationExportsShowNoNames) {
  show_code(
      "otpauth-migration://offline?data=CjEKCkhlbGxvId6tvu8SBGFsaWNlGgRBQ01FIAEoATACEAEYASAA");
  ASSERT_TRUE(call("main", "capture_start").ok);
  const auto a = call("capture", "capture_region", rect(350, 250, 500, 500));
  ASSERT_TRUE(a.ok) << a.value;
  // Both names must be present as nulls, not left out of the answer.
  EXPECT_EQ(a.value, (Json{{"kind", "migration"}, {"issuer", nullptr}, {"account", nullptr}}));
}

TEST_F(CaptureCommandsTest, PendingTextIsReplacedByTheNextCaptureAndWipedByCancelStartAndExit) {
  const std::string other = "otpauth://totp/Other:bob?secret=MFRGGZDFMZTWQ2LK";
  // Draws a new code and captures it in the window already open, so several captures can follow a
  // single start.
  auto capture = [&](const std::string& code) {
    show_code(code);
    return call("capture", "capture_region", rect(350, 250, 400, 400)).ok;
  };
  ASSERT_TRUE(call("main", "capture_start").ok);
  ASSERT_TRUE(capture(kLink));
  // The first link was never taken. The second must replace it, not queue behind it.
  ASSERT_TRUE(capture(other));
  EXPECT_EQ(take(), other);

  ASSERT_TRUE(capture(kLink));
  ASSERT_TRUE(call("capture", "capture_cancel").ok);
  EXPECT_EQ(app->window("capture"), nullptr);
  EXPECT_EQ(take(), std::nullopt);

  ASSERT_TRUE(call("main", "capture_start").ok);
  ASSERT_TRUE(capture(kLink));
  // The list of created windows does not shrink when one closes, so a replacement shows up as
  // exactly one more entry.
  const auto windows_before = app->created_windows().size();
  ASSERT_TRUE(call("main", "capture_start").ok);  // replaces the open capture window
  EXPECT_EQ(app->created_windows().size(), windows_before + 1);
  EXPECT_EQ(take(), std::nullopt);

  ASSERT_TRUE(capture(kLink));
  app->request_exit(0);
  app->pump_until([&] { return app->exit_status().has_value(); });
  // After the exit the state is read directly under its mutex, because taking the text by command
  // would itself empty it.
  auto state = app->states().get<CaptureState>();
  std::lock_guard lock(state->mutex);
  EXPECT_FALSE(state->decoded.has_value());
}

TEST_F(CaptureCommandsTest, ConfirmWithNothingPendingOnlyCloses) {
  ASSERT_TRUE(call("main", "capture_start").ok);
  ASSERT_TRUE(call("capture", "capture_confirm").ok);
  EXPECT_EQ(app->window("capture"), nullptr);
  // Gives a queued event the chance to arrive before the test claims there is none.
  app->pump();
  EXPECT_TRUE(app->emitted().empty());
}

}  // namespace
}  // namespace morvalen

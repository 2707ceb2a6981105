// The capture commands over the real GTK shell: the capture window is a real
// window over the monitor, hidden while the screen under it is read.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/app.hpp"
#include "app/capture_commands.hpp"
#include "app/main_window.hpp"
#include "app/states.hpp"
#include "capture/shown_code.hpp"
#include "integration/test_display.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace morvalen {
namespace {

using shell::Json;

// Keeps the answer to one command. The optional stays empty until deliver runs, which is how
// call() knows when to stop waiting.
class RecordingResponder final : public shell::Responder {
 public:
  std::optional<std::pair<bool, Json>> answer;

 protected:
  void deliver(bool ok, Json payload) override { answer = {ok, std::move(payload)}; }
};

// The size of the toplevel that carries the capture window's title.
std::pair<int, int> capture_window_size() {
  // Stays 0 by 0 when no visible window has the title, so a missing window fails the size
  // comparison.
  std::pair<int, int> size{0, 0};
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* title = gtk_window_get_title(w);
    // An untitled toplevel returns a null title, which must not reach the std::string constructor.
    if (title != nullptr && std::string(title) == "Capturar QR de la pantalla" &&
        gtk_widget_get_visible(GTK_WIDGET(w))) {
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(w), &a);
      size = {a.width, a.height};
    }
  }
  // Frees the list cells alone; the windows in it still belong to GTK.
  g_list_free(all);
  return size;
}

// Asks the visible toplevel with this title to close as the window manager's close
// (Alt+F4, the title bar's button) does.
bool close_as_the_window_manager_does(const std::string& wanted) {
  bool found = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* title = gtk_window_get_title(w);
    if (title != nullptr && title == wanted && gtk_widget_get_visible(GTK_WIDGET(w))) {
      // GTK delivers the close request through the main loop, so true means that a window was
      // asked, not that it is gone. The caller has to iterate the loop and wait for the effect.
      gtk_window_close(w);
      found = true;
    }
  }
  g_list_free(all);
  return found;
}

// The app is built once and shared by the tests, so a test must end with the capture window gone
// and the main window shown for the next one to start from.
class GtkCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    {
      const std::string display_error = testing::open_test_display();
      ASSERT_TRUE(display_error.empty()) << display_error;
    }
    auto handlers = app_handlers();
    // The setup hook is emptied because the states and the main window are put in place by hand
    // below.
    handlers.setup = {};
    auto states = std::make_unique<shell::StateRegistry>();
    manage_initial_states(*states);
    // Must come before the registry is moved into the app; from then on it is reached through
    // app_->states().
    states->manage(std::make_shared<CaptureScreen>(CaptureScreen{platform::make_x11_screen()}));
    app_ =
        new shell::GtkApp(std::move(*build_app_context(AssetTable{})), handlers, std::move(states));
    ASSERT_TRUE(create_main_window(*app_));
  }

  // Enters a command as if the given window had sent it, then runs the main loop until the
  // responder is filled or the limit runs out. Without an answer the test is marked failed and the
  // caller still gets a usable pair, {false, "no answer"}.
  static std::pair<bool, Json> call(const std::string& window, const std::string& command,
                                    Json args = Json::object()) {
    auto responder = std::make_shared<RecordingResponder>();
    app_->enter(shell::Invocation{command, std::move(args), window, responder});
    EXPECT_TRUE(app_->iterate_until([&] { return responder->answer.has_value(); }, 10000))
        << command;
    return responder->answer.value_or(std::make_pair(false, Json("no answer")));
  }

  static inline shell::GtkApp* app_ = nullptr;
};

TEST_F(GtkCaptureTest, TheCaptureWindowCoversTheMonitorAndStepsAsideForTheGrab) {
  const std::string link = "otpauth://totp/ACME:alice?secret=JBFHX9CSUMMI2IFV&issuer=ACME";
  // Shown before the capture starts, so the overlay comes up above the code and a grab that
  // included the overlay could not read it.
  testing::ShownCode code(link, 16, 16);

  const auto started = call("main", "capture_start");
  ASSERT_TRUE(started.first) << started.second;
  auto capture = app_->window("capture");
  ASSERT_NE(capture, nullptr);
  EXPECT_TRUE(capture->is_visible());
  EXPECT_FALSE(app_->window("main")->is_visible());
  // The position may not be known right after the window is shown. A timeout is not checked here
  // because an empty optional fails the next comparison.
  app_->iterate_until([&] { return capture->outer_position().has_value(); }, 5000);
  EXPECT_EQ(capture->outer_position(), std::make_pair(0, 0));
  // At scale 1.0 the CSS rectangle sent below equals screen pixels.
  EXPECT_EQ(capture->scale_factor(), 1.0);
  GdkRectangle monitor;
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &monitor);
  EXPECT_EQ(capture_window_size(), std::make_pair(monitor.width, monitor.height));
  // Drops the test's own hold on the window before capture_confirm has to close it.
  capture.reset();

  // The code's window starts at 16, so starting at 6 and adding 20 to the side leaves a 10-pixel
  // margin all round.
  const auto a = call(
      "capture", "capture_region",
      {{"rect", {{"x", 6}, {"y", 6}, {"width", code.side() + 20}, {"height", code.side() + 20}}}});
  ASSERT_TRUE(a.first) << a.second;
  EXPECT_EQ(a.second, (Json{{"kind", "otpauth"}, {"issuer", "ACME"}, {"account", "alice"}}));
  EXPECT_TRUE(app_->window("capture")->is_visible());

  ASSERT_TRUE(call("capture", "capture_confirm").first);
  EXPECT_EQ(app_->window("capture"), nullptr);
  EXPECT_TRUE(app_->iterate_until([] { return app_->window("main")->is_visible(); }, 5000));
  // Taking the link also removes it, so the second call gets null.
  EXPECT_EQ(call("main", "capture_take").second, link);
  EXPECT_TRUE(call("main", "capture_take").second.is_null());
}

TEST_F(GtkCaptureTest, TheWindowManagersCloseOfTheOverlayCancelsTheCapture) {
  ASSERT_TRUE(call("main", "capture_start").first);
  ASSERT_NE(app_->window("capture"), nullptr);
  // Plants a decoded link directly, without a grab, so that the checks after the close can tell
  // whether cancelling discards it.
  app_->states().get<CaptureState>()->decoded.emplace(SecureBuffer::from_text("otpauth://totp/x?secret=AA"));
  ASSERT_TRUE(close_as_the_window_manager_does("Capturar QR de la pantalla"));
  EXPECT_TRUE(app_->iterate_until([] { return app_->window("capture") == nullptr; }, 5000));
  EXPECT_TRUE(app_->iterate_until([] { return app_->window("main")->is_visible(); }, 5000));
  EXPECT_FALSE(app_->states().get<CaptureState>()->decoded.has_value());
  EXPECT_TRUE(call("main", "capture_take").second.is_null());
}

}  // namespace
}  // namespace morvalen

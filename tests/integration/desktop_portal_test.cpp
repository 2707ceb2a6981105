// The tray, the global shortcuts and the capture as a Wayland desktop serves them, over the
// stand-ins of desktop_standins.py on the test's own session bus: a StatusNotifierItem with its
// dbusmenu menu, shortcuts bound through the portal's GlobalShortcuts and a capture read from
// the picture the portal's Screenshot hands over. The windows themselves run on the test's X
// display, as they run on XWayland.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "app/accelerator.hpp"
#include "app/app.hpp"
#include "app/states.hpp"
#include "shell/gtk/desktop_services.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace morvalen {
AssetTable probe_assets();

namespace {

using Json = shell::Json;

std::string read_all(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  pclose(p);
  return out;
}

class RecordingResponder final : public shell::Responder {
 public:
  std::optional<std::pair<bool, Json>> answer;

 protected:
  void deliver(bool ok, Json payload) override { answer = {ok, std::move(payload)}; }
};

class DesktopPortalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
    ASSERT_STREQ(std::getenv("XDG_SESSION_TYPE"), "wayland") << "run by desktop_portal_test.sh";
    auto states = std::make_unique<shell::StateRegistry>();
    manage_initial_states(*states);
    auto ctx = build_app_context(probe_assets());
    ctx->updates.endpoints = {"https://127.0.0.1:1/desktop/updates/latest.json"};  // never leaves the machine
    std::ifstream icon(MORVALEN_ICON_PNG, std::ios::binary);
    ctx->default_icon_png.assign(std::istreambuf_iterator<char>(icon), {});
    app_ = new shell::GtkApp(std::move(*ctx), app_handlers(), std::move(states));
    app_->start();
    ASSERT_TRUE(app_->iterate_until([] { return app_->window("main") != nullptr; }, 5000));
    ASSERT_TRUE(wait_js("return String(window.probeLoaded === true && !!window.__MORVALEN_SHELL__)"));
    // The page records what the native side tells it.
    ASSERT_EQ(js("window.seen = []; await window.__MORVALEN_SHELL__.listen('app:lock', (p) => window.seen.push(p));"
                 "return 'ok'"),
              "ok");
  }

  static std::string js(const std::string& body, const std::string& label = "main") {
    std::optional<std::string> result;
    app_->evaluate(label, body, [&](std::optional<std::string> r) { result = std::move(r); });
    app_->iterate_until([&] { return result.has_value(); }, 10000);
    return result.value_or("no answer");
  }

  static bool wait_js(const std::string& body) {
    for (int i = 0; i < 200; ++i) {
      if (js(body) == "true") return true;
      settle(50);
    }
    return false;
  }

  static std::pair<bool, Json> call(const std::string& window, const std::string& command, Json args = Json::object()) {
    auto responder = std::make_shared<RecordingResponder>();
    app_->enter(shell::Invocation{command, std::move(args), window, responder});
    EXPECT_TRUE(app_->iterate_until([&] { return responder->answer.has_value(); }, 20000)) << command;
    return responder->answer.value_or(std::make_pair(false, Json("no answer")));
  }

  static void settle(int ms) { app_->iterate_until([] { return false; }, ms); }

  // A command run while this loop keeps answering: the peer may be calling this process.
  static std::string run(const std::string& cmd) {
    std::atomic<bool> done{false};
    std::string out;
    std::thread worker([&] {
      out = read_all(cmd);
      done = true;
    });
    app_->iterate_until([&] { return done.load(); }, 20000);
    worker.join();
    return out;
  }

  static std::string item() { return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"; }

  static std::string gdbus(const std::string& dest, const std::string& path, const std::string& method,
                           const std::string& args = "") {
    return run("gdbus call --session --timeout 10 --dest " + dest + " --object-path " + path + " --method " + method +
               " " + args + " 2>&1");
  }

  static nlohmann::json stand_in() {
    const std::string out = gdbus("org.morvalen.StandIn", "/StandIn", "org.morvalen.StandIn.State");
    // gdbus prints ('…',): the JSON text inside the quotes.
    const auto a = out.find('\'');
    const auto b = out.rfind('\'');
    if (a == std::string::npos || b <= a) return nullptr;
    return nlohmann::json::parse(out.substr(a + 1, b - a - 1), nullptr, false);
  }

  // The shortcuts of the session the portal holds for this program.
  static nlohmann::json bound() {
    const nlohmann::json state = stand_in();
    if (!state.is_object() || !state.contains("sessions") || state["sessions"].size() != 1) return nlohmann::json::object();
    return state["sessions"].begin().value();
  }

  static inline shell::GtkApp* app_ = nullptr;
};

// The settings' accelerators in the portal's trigger form, and the desktop's triggers read back:
// a key the desktop hands back as it was asked for must come back as the same combination.
TEST(PortalTriggers, AcceleratorsTranslateToTheDesktopsFormAndBack) {
  const std::array<std::array<const char*, 3>, 14> cases = {{
      // settings' text, asked for as, read back as
      {"CommandOrControl+Shift+T", "CTRL+SHIFT+t", "Control+Shift+T"},
      {"CommandOrControl+Shift+Space", "CTRL+SHIFT+space", "Control+Shift+Space"},
      {"Super+Alt+K", "ALT+LOGO+k", "Super+Alt+K"},
      {"Shift+Ctrl+Alt+Super+F12", "CTRL+ALT+SHIFT+LOGO+F12", "Control+Super+Alt+Shift+F12"},
      {"Ctrl+PageUp", "CTRL+Prior", "Control+PageUp"},
      {"Ctrl+PageDown", "CTRL+Next", "Control+PageDown"},
      {"Alt+Numpad7", "ALT+KP_7", "Alt+Numpad7"},
      {"Ctrl++", "CTRL+plus", "Control+Plus"},
      {"Ctrl+Enter", "CTRL+Return", "Control+Enter"},
      {"Ctrl+Backspace", "CTRL+BackSpace", "Control+Backspace"},
      {"Ctrl+'", "CTRL+apostrophe", "Control+Quote"},
      {"Ctrl+`", "CTRL+grave", "Control+Backquote"},
      {"Ctrl+[", "CTRL+bracketleft", "Control+BracketLeft"},
      {"Alt+7", "ALT+7", "Alt+7"},
  }};
  for (const auto& [text, trigger, back] : cases) {
    const auto asked = parse_accelerator(text);
    ASSERT_TRUE(asked.has_value()) << text;
    EXPECT_EQ(shell::gtk::portal_trigger(asked->hotkey), trigger) << text;
    const auto read = accelerator_from_trigger(trigger);
    ASSERT_EQ(read, std::optional<std::string>(back)) << trigger;
    const auto again = parse_accelerator(*read);
    ASSERT_TRUE(again.has_value()) << *read;
    EXPECT_EQ(again->hotkey.id, asked->hotkey.id) << text << " came back as another combination";
  }
}

TEST_F(DesktopPortalTest, TheTrayIsAStatusNotifierItemWithThePartsMenu) {
  ASSERT_TRUE(app_->iterate_until([] { return stand_in().value("items", nlohmann::json()) == nlohmann::json::array({item()}); }, 10000))
      << stand_in().dump();
  const std::string path = "/StatusNotifierItem";
  const auto prop = [&](const std::string& name) {
    return gdbus(item(), path, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem " + name);
  };
  EXPECT_EQ(prop("Id"), "(<'morvalen'>,)\n");
  EXPECT_EQ(prop("Title"), "(<'Morvalen'>,)\n");
  EXPECT_EQ(prop("Status"), "(<'Active'>,)\n");
  EXPECT_EQ(prop("ItemIsMenu"), "(<false>,)\n");  // the left click is Activate
  EXPECT_EQ(prop("Menu"), "(<objectpath '/MenuBar'>,)\n");
  EXPECT_NE(prop("ToolTip").find("'Morvalen'"), std::string::npos);
  const std::string icon = prop("IconPixmap");
  EXPECT_NE(icon.find("(22, 22, "), std::string::npos) << "the icon in the panel's sizes: " << icon.substr(0, 200);

  const std::string layout = gdbus(item(), "/MenuBar", "com.canonical.dbusmenu.GetLayout", "-- 0 -1 '[]'");
  const auto at = [&](const std::string& text) { return layout.find(text); };
  ASSERT_NE(at("'Abrir Morvalen'"), std::string::npos) << layout;
  EXPECT_LT(at("'Abrir Morvalen'"), at("'Bloquear'"));
  EXPECT_LT(at("'Bloquear'"), at("'separator'"));
  EXPECT_LT(at("'separator'"), at("'Salir'"));
  EXPECT_NE(at("(1, {'label': <'Abrir Morvalen'>, 'enabled': <true>, 'visible': <true>}"), std::string::npos) << layout;
}

TEST_F(DesktopPortalTest, ActivateShowsTheMainWindowAndTheMenusLockItemLocks) {
  auto main = app_->window("main");
  main->hide();
  gdbus(item(), "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0 0");
  ASSERT_TRUE(app_->iterate_until([&] { return main->is_visible(); }, 5000)) << "the left click shows the main window";
  // The middle button and the menu button show nothing.
  main->hide();
  gdbus(item(), "/StatusNotifierItem", "org.kde.StatusNotifierItem.SecondaryActivate", "0 0");
  settle(300);
  EXPECT_FALSE(main->is_visible());

  ASSERT_TRUE(call("main", "quick_open", {{"space", "codes"}}).first);
  ASSERT_TRUE(app_->iterate_until([] { return app_->window("quick")->is_visible(); }, 5000));
  // "Bloquear" is item 2, as the desktop sends a click on it.
  gdbus(item(), "/MenuBar", "com.canonical.dbusmenu.Event", "2 clicked '<\"\">' 0");
  EXPECT_TRUE(app_->iterate_until([] { return !app_->window("quick")->is_visible(); }, 5000))
      << "the lock item hides the quick window";
  EXPECT_TRUE(wait_js("return String(JSON.stringify(window.seen) === '[\"manual\"]')")) << js("return JSON.stringify(window.seen)");
}

TEST_F(DesktopPortalTest, TheShortcutsAreBoundThroughThePortalAndItsActivationShowsTheQuickWindow) {
  ASSERT_TRUE(app_->iterate_until([] { return bound().size() == 1; }, 10000)) << stand_in().dump();
  const std::string id = bound().begin().key();
  EXPECT_EQ(bound()[id]["trigger"], "CTRL+SHIFT+t") << "the settings' accelerator in the desktop's form";
  EXPECT_EQ(bound()[id]["description"], "Búsqueda rápida de Códigos");
  const auto got = call("main", "shortcut_get");
  EXPECT_EQ(got.second["accelerator"], "CommandOrControl+Shift+T");
  EXPECT_EQ(got.second["reach"], "desktop");
  EXPECT_EQ(got.second["trigger"], "Control+Shift+T") << got.second.dump();

  // Locked, a press brings the main window; unlocked, it opens the quick window and closes it.
  auto main = app_->window("main");
  main->hide();
  if (auto quick = app_->window("quick")) quick->hide();
  ASSERT_TRUE(call("main", "session_state", {{"unlocked", false}}).first);
  gdbus("org.morvalen.StandIn", "/StandIn", "org.morvalen.StandIn.Fire", id);
  ASSERT_TRUE(app_->iterate_until([&] { return main->is_visible(); }, 5000));
  ASSERT_TRUE(call("main", "session_state", {{"unlocked", true}}).first);
  gdbus("org.morvalen.StandIn", "/StandIn", "org.morvalen.StandIn.Fire", id);
  ASSERT_TRUE(app_->iterate_until([] { return app_->window("quick") && app_->window("quick")->is_visible(); }, 5000));
  gdbus("org.morvalen.StandIn", "/StandIn", "org.morvalen.StandIn.Fire", id);
  EXPECT_TRUE(app_->iterate_until([] { return !app_->window("quick")->is_visible(); }, 5000));

  // The user gives it another trigger in the desktop's settings: the page shows that one.
  gdbus("org.morvalen.StandIn", "/StandIn", "org.morvalen.StandIn.Reassign", id + " 'Ctrl+Alt+J'");
  EXPECT_TRUE(app_->iterate_until([] { return call("main", "shortcut_get").second["trigger"] == "Control+Alt+J"; }, 5000));
  // A text that is no accelerator reaches the page as the desktop wrote it.
  gdbus("org.morvalen.StandIn", "/StandIn", "org.morvalen.StandIn.Reassign", id + " 'Tecla especial 1'");
  EXPECT_TRUE(app_->iterate_until([] { return call("main", "shortcut_get").second["triggerText"] == "Tecla especial 1"; }, 5000));
  EXPECT_TRUE(call("main", "shortcut_get").second["trigger"].is_null());

  // A new accelerator is bound anew in a new session: the old shortcut is gone.
  ASSERT_TRUE(call("main", "shortcut_set", {{"accelerator", "Ctrl+Alt+K"}}).first);
  ASSERT_TRUE(app_->iterate_until([&] { return bound().size() == 1 && !bound().contains(id); }, 10000)) << stand_in().dump();
  EXPECT_EQ(bound().begin().value()["trigger"], "CTRL+ALT+k");
  ASSERT_TRUE(call("main", "shortcut_set", {{"accelerator", "CommandOrControl+Shift+T"}}).first);
  ASSERT_TRUE(app_->iterate_until([&] { return bound().contains(id); }, 10000)) << stand_in().dump();
}

// A QR in the picture the portal hands over: the picture is twice the display's size, as a
// scaled desktop pictures an XWayland screen, and the region still finds the code.
TEST_F(DesktopPortalTest, TheCaptureReadsTheQrFromThePortalsPicture) {
  const std::filesystem::path work = std::filesystem::temp_directory_path() / ("portal-" + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  const std::string link = "otpauth://totp/Retrato:ana@example.com?secret=KRSXG5CTMVRXEZLUKN2XAZLSKNSWG4TFOQ&issuer=Retrato";
  const std::string qr = (work / "qr.png").string();
  const std::string picture = (work / "screen.png").string();
  ASSERT_EQ(std::system(("qrencode -s 8 -m 4 -o '" + qr + "' '" + link + "'").c_str()), 0);
  const auto monitor = app_->primary_monitor();
  ASSERT_TRUE(monitor.has_value());
  // The code at (700, 300) of the display is at (1400, 600) of the picture.
  ASSERT_EQ(std::system(("convert -size " + std::to_string(monitor->width * 2) + "x" + std::to_string(monitor->height * 2) +
                         " xc:white '" + qr + "' -geometry +1400+600 -composite '" + picture + "'")
                            .c_str()),
            0);
  const std::string side = read_all("identify -format %w '" + qr + "'");
  const int half = std::stoi(side) / 2;

  // Refused: the page hears "permission_denied" and the main window comes back.
  gdbus("org.morvalen.StandIn", "/StandIn", "org.morvalen.StandIn.NextScreenshot", "'' 2");
  const auto refused = call("main", "capture_start");
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second, "permission_denied");
  EXPECT_EQ(app_->window("capture"), nullptr);
  EXPECT_TRUE(app_->iterate_until([] { return app_->window("main")->is_visible(); }, 5000));

  gdbus("org.morvalen.StandIn", "/StandIn", "org.morvalen.StandIn.NextScreenshot", "'" + picture + "' 0");
  ASSERT_TRUE(call("main", "capture_start").first);
  ASSERT_NE(app_->window("capture"), nullptr);
  EXPECT_FALSE(app_->window("main")->is_visible());
  const nlohmann::json pictures = stand_in()["pictures"];
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0][1], false) << "the picture's file is removed once read";

  const auto empty = call("capture", "capture_region", {{"rect", {{"x", 100}, {"y", 100}, {"width", 200}, {"height", 150}}}});
  EXPECT_EQ(empty.second, "no_qr");
  const auto read = call("capture", "capture_region",
                         {{"rect", {{"x", 690}, {"y", 290}, {"width", half + 20}, {"height", half + 20}}}});
  ASSERT_TRUE(read.first) << read.second.dump();
  EXPECT_EQ(read.second["kind"], "otpauth");
  EXPECT_EQ(read.second["issuer"], "Retrato");
  EXPECT_TRUE(app_->window("capture")->is_visible()) << "no window to hide from a picture taken before it";
  ASSERT_TRUE(call("capture", "capture_confirm").first);
  EXPECT_EQ(app_->window("capture"), nullptr);
  EXPECT_TRUE(app_->iterate_until([] { return app_->window("main")->is_visible(); }, 5000));
  EXPECT_EQ(call("main", "capture_take").second, link.c_str());
  std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace morvalen

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The clipboard, the global shortcuts and the quick window on a real X display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/quick_window.hpp"
#include "fakes/temp_dir.hpp"
#include "integration/test_display.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace morvalen {
// Defined outside this test. The table becomes the app's page in the suite set-up, which then
// looks for window.probeLoaded on it.
AssetTable probe_assets();

namespace {

using Json = nlohmann::json;

// Blocks until the command closes its output, so run_command calls it on a worker thread. Just
// standard output is gathered: error text needs 2>&1 in the command, and the exit status from
// pclose is dropped. A command that cannot be started gives the same empty string as a silent one.
std::string read_all(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  // fgets takes at most 255 characters at a time; a longer line comes in pieces that the loop
  // joins again.
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  pclose(p);
  return out;
}

// The tests share one running app, so state carries over: the session state and the windows shown
// by one test are what the next one finds. A test that depends on either sets it first.
class DesktopGtkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    {
      // The display has to be open before the app is built, as the windows and the clipboard
      // belong to it.
      const std::string display_error = testing::open_test_display();
      ASSERT_TRUE(display_error.empty()) << display_error;
    }
    // A notification-area host for the tray icon, in the screen's top right corner.
    tray_host_ = popen("exec trayer --edge top --align right --widthtype pixel --width 60 --heighttype pixel "
                       "--height 30 --SetDockType false >/dev/null 2>&1", "w");
    // The host needs time to claim the notification area before the app puts its icon there. No
    // app exists yet whose loop could be run, so a plain sleep will do.
    g_usleep(1500 * 1000);
    auto states = std::make_unique<shell::StateRegistry>();
    manage_initial_states(*states);
    auto ctx = build_app_context(probe_assets());
    // Set before the context is moved into the app. Port 1 on loopback stands in for the update
    // server.
    ctx->updates.endpoints = {"https://127.0.0.1:1/desktop/updates/latest.json"};  // never leaves the machine
    app_ = new shell::GtkApp(std::move(*ctx), app_handlers(), std::move(states));
    app_->start();
    ASSERT_TRUE(app_->iterate_until([] { return app_->window("main") != nullptr; }, 5000));
    // Wait until the page (and with it the script interface) is there.
    bool loaded = false;
    // A window can exist before its page has run. Each round asks the page once, and a "no" is
    // followed by 50 ms of main loop, since the page cannot load while the loop stands still.
    for (int i = 0; i < 200 && !loaded; ++i) {
      bool done = false;
      app_->evaluate("main", "return String(window.probeLoaded === true && !!window.__MORVALEN_SHELL__)",
                     [&](std::optional<std::string> r) {
                       loaded = r == "true";
                       done = true;
                     });
      app_->iterate_until([&] { return done; }, 5000);
      if (!loaded) app_->iterate_until([] { return false; }, 50);
    }
    ASSERT_TRUE(loaded);
  }

  // Invokes a native command from the page, as the real page would, and returns {ok, value}. A
  // rejected command gives ok false with the error as value, so tests can check a refusal without
  // an exception.
  static Json call(const std::string& cmd, Json args = Json::object()) {
    std::optional<std::string> result;
    // dump() turns the name and the arguments into script literals, quoting included:
    // clipboard_copy with text 492039 becomes invoke("clipboard_copy", {"text":"492039"}).
    const std::string body = "try { return JSON.stringify({ok: true, value: await window.__MORVALEN_SHELL__.invoke(" +
                             Json(cmd).dump() + ", " + args.dump() +
                             ")}); } catch (e) { return JSON.stringify({ok: false, value: e}); }";
    bool done = false;
    for (int attempt = 0; attempt < 100 && !done; ++attempt) {
      app_->evaluate("main", body, [&](std::optional<std::string> r) {
        result = std::move(r);
        done = true;
      });
      app_->iterate_until([&] { return done; }, 5000);
      // The body catches its own failures and answers with JSON that starts with "{", so a text
      // starting with "error:" comes from the evaluation itself. Clearing done makes the loop try
      // again.
      if (result && result->rfind("error:", 0) == 0) {  // page not ready yet
        done = false;
        app_->iterate_until([] { return false; }, 50);
      }
    }
    // Parsing without exceptions gives a discarded value for malformed text; no answer at all
    // gives a null one.
    return result ? Json::parse(*result, nullptr, false) : Json();
  }

  // The condition is never true, so the main loop runs for the full time and pending events are
  // handled meanwhile.
  static void settle(int ms) { app_->iterate_until([] { return false; }, ms); }

  // Runs a command while the main loop goes on: this process may have to answer
  // the command's own clipboard request.
  static std::string run_command(const std::string& cmd) {
    // The worker sets this flag while the main loop polls it, hence the atomic. The plain string
    // needs no lock because it is read after join.
    std::atomic<bool> done{false};
    std::string out;
    std::thread worker([&] {
      out = read_all(cmd);
      done = true;
    });
    app_->iterate_until([&] { return done.load(); }, 10000);
    worker.join();
    return out;
  }

  static void TearDownTestSuite() {
    // pclose waits for the host to exit, so the host has to be ended first.
    run_command("pkill -x trayer");
    if (tray_host_) pclose(tray_host_);
  }

  static inline shell::GtkApp* app_ = nullptr;
  static inline FILE* tray_host_ = nullptr;
};

TEST_F(DesktopGtkTest, TheClipboardCarriesTheHintAndIsClearedOnlyWhileItHoldsTheCopy) {
  const Json copied = call("clipboard_copy", {{"text", "492039"}});
  ASSERT_EQ(copied["ok"], true) << copied.dump();
  settle(100);
  EXPECT_EQ(run_command("xclip -selection clipboard -o"), "492039");
  // TARGETS lists the formats the owner offers; the hint must be among them for a clipboard
  // manager to find it.
  EXPECT_NE(run_command("xclip -selection clipboard -t TARGETS -o").find("x-kde-passwordManagerHint"),
            std::string::npos);
  EXPECT_EQ(run_command("xclip -selection clipboard -t x-kde-passwordManagerHint -o"), "secret");
  EXPECT_EQ(call("clipboard_holds")["value"], true);

  // Another program takes the clipboard: the guard lets it be.
  run_command("printf 'mine' | xclip -selection clipboard -loops 3 >/dev/null 2>&1 &");
  // Gives xclip time to take the selection. It was sent to the background with its output
  // redirected, otherwise read_all would wait for it to exit.
  settle(300);
  EXPECT_EQ(call("clipboard_holds")["value"], false);
  // The command succeeds although it has nothing of its own to clear; the next check shows that
  // the other program's text survived.
  EXPECT_EQ(call("clipboard_clear")["ok"], true);
  EXPECT_EQ(run_command("xclip -selection clipboard -o"), "mine");

  // Copying again takes the selection back, so this time the clear does empty it.
  ASSERT_EQ(call("clipboard_copy", {{"text", "777111"}})["ok"], true);
  EXPECT_EQ(call("clipboard_clear")["ok"], true);
  settle(100);
  EXPECT_EQ(run_command("xclip -selection clipboard -o 2>/dev/null"), "");
}

// The program's path comes from the system and may hold any bytes; the approval
// still reaches the page (with U+FFFD for the stray byte) and the app runs on.
TEST_F(DesktopGtkTest, AProgramWithAPathThatIsNotUtf8AsksToSignAndTheApprovalIsShown) {
  const testing::TempDir folder;
  ASSERT_FALSE(folder.path().empty());
  const std::filesystem::path& work = folder.path();
  // The byte 0xff cannot occur in valid UTF-8, whatever surrounds it.
  const std::filesystem::path bin = work / "bin\xff";
  std::filesystem::create_directories(bin);
  // Running a copy from this folder makes the stray byte part of the path of the program that
  // contacts the agent.
  std::filesystem::copy_file("/usr/bin/ssh-keygen", bin / "ssh-keygen");
  const std::string quoted = "'" + work.string() + "'";
  run_command("ssh-keygen -q -t ed25519 -N '' -C prueba -f " + quoted + "/key && echo firmar > " + quoted + "/msg");
  // Only the agent can sign: the private half goes.
  const std::string pub = run_command("cut -d' ' -f2 " + quoted + "/key.pub | tr -d '\\n'; rm " + quoted + "/key");
  // The value is the second field of the public key file, the base64 blob, with its newline
  // removed so that it can be matched as an identity.
  ASSERT_FALSE(pub.empty());

  // The page's part: list the key, record each approval asked for and refuse it.
  const std::string listen =
      "const shell = window.__MORVALEN_SHELL__; window.approvals = [];"
      "await shell.listen('ssh:list-request', (p) => shell.invoke('ssh_agent_list_answer',"
      "  {requestId: p.requestId, identities: [{blob: " + Json(pub).dump() + ", title: 'prueba'}]}));"
      "await shell.listen('ssh:approve-request', (p) => { window.approvals.push(p);"
      "  shell.invoke('ssh_agent_approve_answer', {requestId: p.requestId, allow: false, remember: false}); });"
      "return 'listening'";
  std::optional<std::string> listening;
  app_->evaluate("main", listen, [&](std::optional<std::string> r) { listening = std::move(r); });
  // Both listeners must be in place before the agent is enabled, or a request could arrive with
  // nobody to answer it.
  ASSERT_TRUE(app_->iterate_until([&] { return listening.has_value(); }, 5000));
  ASSERT_EQ(listening, "listening");
  ASSERT_EQ(call("ssh_agent_set_enabled", {{"enabled", true}})["value"]["running"], true);
  ASSERT_EQ(call("ssh_agent_unlocked", {{"unlocked", true}})["ok"], true);
  // Hidden here so that its being visible at the end can be put down to the approval.
  app_->window("main")->hide();

  const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/orvendal.morvalen.desktop.ssh-agent.sock";
  // Given a public key file whose private half is gone, ssh-keygen turns to the agent at
  // SSH_AUTH_SOCK. The exit status is echoed because read_all does not report it.
  const std::string signed_out = run_command("SSH_AUTH_SOCK='" + socket + "' '" + (bin / "ssh-keygen").string() +
                                             "' -Y sign -f " + quoted + "/key.pub -n file " + quoted +
                                             "/msg 2>&1; echo \"status $?\"");
  EXPECT_EQ(signed_out.find("status 0"), std::string::npos) << signed_out;  // refused by the page

  std::optional<std::string> approvals;
  app_->evaluate("main", "return JSON.stringify(window.approvals)",
                 [&](std::optional<std::string> r) { approvals = std::move(r); });
  ASSERT_TRUE(app_->iterate_until([&] { return approvals.has_value(); }, 5000));
  const Json seen = Json::parse(approvals.value_or("null"), nullptr, false);
  ASSERT_TRUE(seen.is_array() && seen.size() == 1) << approvals.value_or("");
  // One stray byte becomes one replacement character; the rest of the path is unchanged.
  EXPECT_EQ(seen[0]["app"], work.string() + "/bin\uFFFD/ssh-keygen");
  EXPECT_EQ(seen[0]["title"], "prueba");
  EXPECT_TRUE(app_->window("main")->is_visible());  // brought forward for the approval

  call("ssh_agent_set_enabled", {{"enabled", false}});
}

TEST_F(DesktopGtkTest, TheMainShortcutTogglesTheQuickWindowOnlyWhileCodesAreUnlocked) {
  auto main = app_->window("main");
  main->hide();
  run_command("xdotool key ctrl+shift+t");
  ASSERT_TRUE(app_->iterate_until([&] { return main->is_visible(); }, 5000)) << "locked: the main window";
  // With codes locked the shortcut does not even create the quick window.
  EXPECT_EQ(app_->window("quick"), nullptr);

  ASSERT_EQ(call("session_state", {{"unlocked", true}})["ok"], true);
  run_command("xdotool key ctrl+shift+t");
  // The window is made on first use, so the null check has to come before is_visible.
  ASSERT_TRUE(app_->iterate_until(
      [] { return app_->window("quick") != nullptr && app_->window("quick")->is_visible(); }, 5000));
  // Leaves time to paint before the screenshot, which is kept for a person to look at and is not
  // checked.
  settle(300);
  run_command("mkdir -p \"${MORVALEN_ARTIFACTS:-/tmp}\" && "
              "import -window root \"${MORVALEN_ARTIFACTS:-/tmp}/quick-window.png\" 2>/dev/null");
  run_command("xdotool key ctrl+shift+t");
  EXPECT_TRUE(app_->iterate_until([] { return !app_->window("quick")->is_visible(); }, 5000));
}

TEST_F(DesktopGtkTest, AnAcceleratorGrabbedByAnotherProgramIsAConflict) {
  // The tool gets the key and the modifier mask as a number: ControlMask is 4 and Mod1Mask is 8,
  // together 12.
  const char* grabber = std::getenv("MORVALEN_GRAB_TOOL");
  ASSERT_NE(grabber, nullptr);
  // Control+Alt+K held by another X client (ControlMask | Mod1Mask).
  FILE* holder = popen((std::string(grabber) + " k 12").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  std::array<char, 32> line{};
  // Blocks until the tool prints a line, so the app asks for the accelerator after the tool has
  // reported.
  ASSERT_NE(fgets(line.data(), line.size(), holder), nullptr);
  // A conflict is an ordinary value of the command, not a rejection, and the previous accelerator
  // stays set.
  EXPECT_EQ(call("shortcut_set", {{"accelerator", "Ctrl+Alt+K"}})["value"], "conflict");
  EXPECT_EQ(call("shortcut_get")["value"]["accelerator"], "CommandOrControl+Shift+T");
  run_command("pkill -f 'x11_grab_key k 12'");
  pclose(holder);

  // The old shortcut still works.
  auto main = app_->window("main");
  main->hide();
  // The quick window test leaves the session unlocked, and then the shortcut would toggle that
  // window instead of showing the main one.
  ASSERT_EQ(call("session_state", {{"unlocked", false}})["ok"], true);
  run_command("xdotool key ctrl+shift+t");
  EXPECT_TRUE(app_->iterate_until([&] { return main->is_visible(); }, 5000));
}

TEST_F(DesktopGtkTest, TheTrayIconShowsTheMainWindowAndItsMenuLocks) {
  // The icon is the window of this program embedded in the host's panel: of the
  // program's windows (main and quick are of the same class), the one of icon size.
  const std::string icon =
      "w=$(for w in $(xdotool search --class '^morvalen$' 2>/dev/null); do "
      "set -- $(xdotool getwindowgeometry \"$w\" 2>/dev/null | "
      "sed -n 's/.*Geometry: \\([0-9]*\\)x\\([0-9]*\\).*/\\1 \\2/p'); "
      "[ -n \"${1:-}\" ] && [ \"$1\" -le 64 ] && [ \"$2\" -le 64 ] && { echo \"$w\"; break; }; "
      "done); xdotool mousemove --sync --window \"$w\" 0 10";
  // The icon text ends in an open xdotool chain: the click appended to it happens after the
  // pointer has reached the icon. The 64 pixel limit keeps the app's larger windows out.
  auto main = app_->window("main");
  main->hide();
  run_command(icon + " click 1");
  ASSERT_TRUE(app_->iterate_until([&] { return main->is_visible(); }, 5000)) << "left click shows the main window";

  // The quick window has to be on screen first, as its disappearance is the sign that the lock
  // item ran.
  ASSERT_EQ(call("quick_open", {{"space", "codes"}})["ok"], true);
  ASSERT_TRUE(app_->iterate_until([] { return app_->window("quick")->is_visible(); }, 5000));
  run_command(icon + " click 3");
  // The menu must be open before the keys are sent, or they would go elsewhere.
  settle(500);
  run_command("mkdir -p \"${MORVALEN_ARTIFACTS:-/tmp}\" && "
              "import -window root \"${MORVALEN_ARTIFACTS:-/tmp}/tray-menu.png\" 2>/dev/null");
  // "Bloquear" is the second item.
  run_command("xdotool key --delay 100 Down Down Return");
  EXPECT_TRUE(app_->iterate_until([] { return !app_->window("quick")->is_visible(); }, 5000))
      << "the lock item hides the quick window";
}

}  // namespace
}  // namespace morvalen

// InitGoogleTest takes its own flags out of argv. The display is opened later, in the suite
// set-up.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The app's three windows as a user meets them, on a real X display over the real stores, the
// real commands and the local account service: the lock screen, the quick window, the capture
// overlay, the shortcut settings and the update banner. Each test is one run of the program
// (desktop_pages_test.sh runs them in order over the same folders, so the second starts locked).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "app/app.hpp"
#include "context/policy.hpp"
#include "integration/test_display.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "updater/loopback_server.hpp"
#include "updater/minisign_tool.hpp"

namespace morvalen {
AssetTable desktop_pages_assets();  // generated from the test page

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kPassword = "correct horse battery staple";
const std::string kEmail = "ana.desk@example.com";
// Known secrets, so the test can tell the codes apart.
const std::string kGitHub = "otpauth://totp/GitHub:ana?secret=JBSWY3DPEHPK3PXP&issuer=GitHub";
const std::string kDropbox = "otpauth://totp/Dropbox:ana?secret=KRSXG5CTMVRXEZLU&issuer=Dropbox";
const std::string kQuickTitle = "B\u00fasqueda r\u00e1pida de Morvalen";
const std::string kCaptured = "otpauth://totp/Capturado:ana?secret=MFRGGZDFMZTWQ2LK&issuer=Capturado";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The app is never torn down here, and its threads run on after the last test: ending through
// exit() would run the static destructors under them. End as the program itself does, once
// Google Test has printed its results.
class EndLikeTheProgram : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    std::fflush(nullptr);
    std::_Exit(unit.Passed() ? 0 : 1);
  }
};
const bool kEndsLikeTheProgram = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndLikeTheProgram);
  return true;
}();

std::string read_all(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  pclose(p);
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class DesktopPages : public ::testing::Test {
 protected:
  // The update server: nothing to offer unless a test serves a manifest.
  testing::LoopbackServer updates_;
  fs::path work_ = env("MORVALEN_PHASE_DIR");
  shell::GtkApp* app_ = nullptr;

  void start_app() {
    {
      const std::string display_error = testing::open_test_display();
      ASSERT_TRUE(display_error.empty()) << display_error;
    }
    const std::string service = env("MORVALEN_TEST_SERVICE");
    ASSERT_FALSE(service.empty()) << "run by desktop_pages_test.sh";
    ASSERT_FALSE(work_.empty());
    auto handlers = app_handlers();
    // Every command the pages call, in order, on the test's log.
    auto inner = handlers.invoke;
    handlers.invoke = [inner](shell::AppHandle& app, shell::Invocation inv) {
      std::string line = "command " + inv.window + " " + inv.command;
      if (inv.command == "session_state") line += " " + inv.args.value("unlocked", Json()).dump();
      if (inv.command == "quick_resize") line += " " + inv.args.value("height", Json()).dump();
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
      return inner(app, std::move(inv));
    };
    auto states = std::make_unique<shell::StateRegistry>();
    manage_initial_states(*states);
    const AssetTable assets = desktop_pages_assets();
    auto ctx = build_app_context(assets);
    const std::string ws = "ws" + service.substr(4);
    ctx->html_policy = production_policy({service, ws, service, service, service, service}, assets.script_hashes);
    ctx->updates.endpoints = {updates_.url("/latest.json")};
    if (fs::exists(work_ / "update.pub.b64")) ctx->updates.pubkey = testing::read_text(work_ / "update.pub.b64");
    ctx->updates.install_path = (work_ / "installed-morvalen").string();
    version_ = ctx->version;
    app_ = new shell::GtkApp(std::move(*ctx), handlers, std::move(states));
    app_->start();
    ASSERT_TRUE(app_->iterate_until([this] { return app_->window("main") != nullptr; }, 10000));
    app_->window("main")->set_position(0, 0);
    ASSERT_TRUE(wait_for("main", "return window.__app?.ready() === true", 600)) << "the main page never loaded";
    if (run("main", "return window.__app.service()") != service) {
      run("main", "localStorage.setItem('e2e.service', " + Json(service).dump() + "); location.reload(); return 'ok';");
      settle(500);
      ASSERT_TRUE(wait_for("main", "return window.__app?.ready() === true && window.__app.service() === " + Json(service).dump(), 600));
    }
  }

  void SetUp() override { start_app(); }

  std::string run(const std::string& label, const std::string& body) {
    std::optional<std::string> result;
    bool done = false;
    app_->evaluate(label, body, [&](std::optional<std::string> r) {
      result = std::move(r);
      done = true;
    });
    app_->iterate_until([&] { return done; }, 60000);
    return result.value_or("no answer");
  }

  bool wait_for(const std::string& label, const std::string& body, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
      if (run(label, body) == "true") return true;
      settle(50);
    }
    return false;
  }

  void settle(int ms) { app_->iterate_until([] { return false; }, ms); }

  // A command run while the main loop goes on (this process answers clipboard and X requests).
  std::string x(const std::string& cmd) {
    std::atomic<bool> done{false};
    std::string out;
    std::thread worker([&] {
      out = read_all(cmd);
      done = true;
    });
    app_->iterate_until([&] { return done.load(); }, 30000);
    worker.join();
    return out;
  }

  // The visible window with this name (of this program unless `ours` is false).
  std::string window_id(const std::string& name, bool ours = true) {
    const std::string pid = ours ? " --pid " + std::to_string(getpid()) : "";
    return trimmed(x("for w in $(xdotool search --onlyvisible" + pid + " --name . 2>/dev/null); do "
                     "[ \"$(xdotool getwindowname \"$w\" 2>/dev/null)\" = " + Json(name).dump() + " ] && { echo \"$w\"; break; }; done"));
  }

  void focus(const std::string& title) {
    const std::string id = window_id(title);
    ASSERT_FALSE(id.empty()) << title;
    x("xdotool windowfocus --sync " + id + " 2>/dev/null");
    settle(150);
  }

  // Keyboard focus on the element, then the key through X.
  void press_on(const std::string& label, const std::string& selector, const std::string& keys) {
    ASSERT_EQ(run(label, "const el = document.querySelector(" + Json(selector).dump() +
                             "); if (!el) return 'missing'; el.focus(); return 'ok';"),
              "ok")
        << selector;
    x("xdotool key --delay 40 " + keys);
    settle(150);
  }

  void type_into(const std::string& label, const std::string& selector, const std::string& text) {
    ASSERT_EQ(run(label, "const el = document.querySelector(" + Json(selector).dump() +
                             "); if (!el) return 'missing'; el.focus(); return 'ok';"),
              "ok")
        << selector;
    x("xdotool type --delay 30 " + Json(text).dump());
    settle(150);
  }

  std::string text_of(const std::string& label, const std::string& selector) {
    return run(label, "return document.querySelector(" + Json(selector).dump() + ")?.textContent ?? ''");
  }

  bool has_text(const std::string& label, const std::string& text) {
    return wait_for(label, "return document.body.innerText.includes(" + Json(text).dump() + ")");
  }

  // After the window's next two frames, so what is shot is what the page shows.
  void shoot(const std::string& name, const std::string& label, const std::string& geometry = "") {
    run(label, "await document.fonts.ready; await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 'ok';");
    settle(400);
    const std::string dir = env("MORVALEN_ARTIFACTS").empty() ? "/tmp" : env("MORVALEN_ARTIFACTS");
    const std::string crop = geometry.empty() ? "" : " -crop " + geometry + " +repage";
    x("mkdir -p '" + dir + "' && import -window root" + crop + " '" + dir + "/" + name + "' 2>/dev/null");
  }

  std::string hash() { return run("main", "return location.hash"); }

  // The main window shot as `<name>-light.png` and `<name>-dark.png`.
  void shoot_themes(const std::string& name) {
    // A theme left by the previous run's last picture may still be stored.
    run("main", "window.__app.setPrefs({ theme: 'light' }); return 'ok';");
    ASSERT_TRUE(wait_for("main", "return document.documentElement.getAttribute('data-theme') === 'light'"));
    shoot(name + "-light.png", "main", "1200x800+0+0");
    run("main", "window.__app.setPrefs({ theme: 'dark' }); return 'ok';");
    ASSERT_TRUE(wait_for("main", "return document.documentElement.getAttribute('data-theme') === 'dark'"));
    shoot(name + "-dark.png", "main", "1200x800+0+0");
    run("main", "window.__app.setPrefs({ theme: 'system' }); return 'ok';");
  }

  // The devices settings scrolled to the shortcuts, from the page's own navigation.
  void show_shortcut_settings() {
    run("main", "location.hash = '#/ajustes/dispositivos'; return 'ok';");
    ASSERT_TRUE(wait_for("main", "return !!document.querySelector('.dk-shortcuts .dk-shortcuts__value')"));
    run("main", "document.querySelector('.dk-shortcuts').scrollIntoView({ block: 'center' }); return 'ok';");
    // The earlier notices would cover the rows in the pictures.
    EXPECT_TRUE(wait_for("main", "return document.querySelectorAll('.mv-toast').length === 0", 400));
  }

  void unlock_by_page() {
    ASSERT_EQ(run("main", "return await window.__app.unlock(" + Json(kPassword).dump() + ")"), "unlocked");
  }

  std::string version_;
};

// The update phases serve their release before the program starts: its first check comes a few
// seconds after the start, maybe before the page has loaded.
class DesktopPagesUpdate : public DesktopPages {
 protected:
  void SetUp() override {}

  void serve_release(const testing::MinisignKey& signer, const std::string& name, const std::string& content) {
    const fs::path package = work_ / name;
    std::ofstream(package) << content;
    const std::string sig = testing::minisign_sign(signer, package, "timestamp:1\tfile:morvalen\tversion:9.9.9");
    ASSERT_FALSE(sig.empty());
    updates_.serve("/morvalen-9.9.9", {200, testing::read_text(package)});
    updates_.serve("/latest.json", {200, Json{{"version", "9.9.9"},
                                              {"platforms", {{"linux-x86_64", {{"url", updates_.url("/morvalen-9.9.9")},
                                                                               {"signature", testing::b64(sig)}}}}}}
                                             .dump()});
  }
};

TEST_F(DesktopPages, A_FirstRunShortcutsAndCapture) {
  ASSERT_EQ(run("main", "try { return await window.__app.signUp(" + Json(kEmail).dump() + ", " + Json(kPassword).dump() +
                            "); } catch (e) { return 'error: ' + e?.name + ' ' + e?.message; }"),
            "unlocked");
  for (const auto& uri : {kGitHub, kDropbox}) {
    ASSERT_EQ(run("main", "return await window.__app.addCode(" + Json(uri).dump() + ")"), "added");
  }

  // The codes shortcut changed through its dialog: the new combination opens the quick window,
  // the old one no longer does.
  run("main", "window.__app.showShortcuts(); return 'ok';");
  ASSERT_TRUE(wait_for("main", "return !!document.querySelector('[aria-label=\"Cambiar el atajo de Atajo global\"]')"));
  EXPECT_TRUE(has_text("main", "Atajos globales"));
  focus("Morvalen");
  press_on("main", "[aria-label='Cambiar el atajo de Atajo global']", "Return");
  ASSERT_TRUE(wait_for("main", "return document.activeElement?.getAttribute('aria-label') === 'Presiona la nueva combinación'"));
  x("xdotool key ctrl+alt+k");
  ASSERT_TRUE(wait_for("main", "return document.querySelector('.dk-capturebox .dk-keys')?.getAttribute('aria-label') === 'Ctrl + Alt + K'"));
  press_on("main", "[role=dialog] .mv-btn--primary", "Return");
  ASSERT_TRUE(wait_for("main", "return !document.querySelector('[role=dialog]')"));
  // The list reads the registration back after the dialog has closed.
  EXPECT_TRUE(wait_for("main", "return document.querySelector('#test-shortcuts .dk-keys')?.getAttribute('aria-label') === 'Ctrl + Alt + K'"))
      << run("main", "return document.querySelector('#test-shortcuts .dk-keys')?.getAttribute('aria-label')");

  x("xdotool key ctrl+shift+t");
  settle(600);
  EXPECT_TRUE(app_->window("quick") == nullptr || !app_->window("quick")->is_visible()) << "the old combination still opens it";
  x("xdotool key ctrl+alt+k");
  ASSERT_TRUE(app_->iterate_until([this] { return app_->window("quick") && app_->window("quick")->is_visible(); }, 30000));
  ASSERT_TRUE(wait_for("quick", "return document.hasFocus() && document.activeElement?.getAttribute('aria-label') === 'Buscar código'"))
      << run("quick", "return JSON.stringify([document.hasFocus(), document.activeElement?.outerHTML?.slice(0, 80)])");
  x("xdotool key Escape");
  EXPECT_TRUE(app_->iterate_until([this] { return !app_->window("quick")->is_visible(); }, 30000)) << "Escape hides it";

  // A combination another X client takes while the dialog is open: the conflict text, and the
  // dialog stays open. (Once held, the key no longer reaches this program at all.)
  focus("Morvalen");
  press_on("main", "[aria-label='Cambiar el atajo de Atajo global']", "Return");
  ASSERT_TRUE(wait_for("main", "return document.activeElement?.getAttribute('aria-label') === 'Presiona la nueva combinación'"));
  x("xdotool key ctrl+alt+j");
  ASSERT_TRUE(wait_for("main", "return document.querySelector('.dk-capturebox .dk-keys')?.getAttribute('aria-label') === 'Ctrl + Alt + J'"));
  const std::string grabber = env("MORVALEN_GRAB_TOOL");
  ASSERT_FALSE(grabber.empty());
  // Control+Alt+J, held by a process whose PID comes first: only this run's holder is ended.
  FILE* holder = popen(("echo $$; exec " + grabber + " j 12").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  std::array<char, 32> line{};
  ASSERT_NE(fgets(line.data(), line.size(), holder), nullptr);
  const pid_t holder_pid = std::atoi(line.data());
  ASSERT_GT(holder_pid, 0);
  ASSERT_NE(fgets(line.data(), line.size(), holder), nullptr);
  press_on("main", "[role=dialog] .mv-btn--primary", "Return");
  EXPECT_TRUE(has_text("main", "Otra app ya usa esa combinación. Elige otra."));
  EXPECT_TRUE(wait_for("main", "return !!document.querySelector('[role=dialog]')"));
  kill(holder_pid, SIGTERM);
  pclose(holder);
  press_on("main", "[role=dialog] .mv-btn--secondary", "Return");
  run("main", "window.__app.hideShortcuts(); return 'ok';");

  // The capture overlay over a screen that shows a QR code.
  const fs::path qr = work_ / "qr.png";
  ASSERT_EQ(std::system(("qrencode -s 8 -m 2 -o '" + qr.string() + "' " + Json(kCaptured).dump()).c_str()), 0);
  // Named after this run's folder, so that only this run's viewer is ended.
  const std::string viewer = "qr-shown-" + work_.parent_path().filename().string();
  x("(display -geometry +1250+150 -title " + viewer + " '" + qr.string() + "' >/dev/null 2>&1 &)");
  ASSERT_TRUE(app_->iterate_until([&] { return !window_id(viewer, false).empty(); }, 10000)) << "the QR window never showed";
  // Mapped is not drawn: on a loaded machine the viewer paints its picture a while later.
  const std::string on_screen = "import -window root -crop 330x350+1230+130 +repage png:- 2>/dev/null | zbarimg -q --raw - 2>/dev/null";
  bool drawn = false;
  for (int i = 0; i < 100 && !drawn; ++i) {
    drawn = trimmed(x(on_screen)) == kCaptured;
    if (!drawn) settle(100);
  }
  ASSERT_TRUE(drawn) << "the QR never showed on the screen";
  ASSERT_EQ(run("main", "return await window.__app.startCapture()"), "started");
  ASSERT_TRUE(app_->iterate_until([this] { return app_->window("capture") && app_->window("capture")->is_visible(); }, 30000));
  ASSERT_TRUE(wait_for("capture", "return document.body.innerText.includes('Arrastra para seleccionar el QR · Esc para cancelar')"));
  EXPECT_FALSE(app_->window("main")->is_visible()) << "the main window makes way for the capture";

  // A 15 × 40 drag is too small: no reading, the help again.
  x("xdotool mousemove --sync 300 300 mousedown 1 mousemove --sync 308 320 mousemove --sync 315 340 mouseup 1");
  settle(400);
  EXPECT_EQ(run("capture", "return String(!!document.querySelector('[aria-label=\"Región seleccionada\"]'))"), "false");
  EXPECT_TRUE(has_text("capture", "Arrastra para seleccionar el QR · Esc para cancelar"));

  // Around the QR: found, previewed without its secret, and saved with Enter.
  x("xdotool mousemove --sync 1230 130 mousedown 1 mousemove --sync 1300 200 mousemove --sync 1560 480 mouseup 1");
  ASSERT_TRUE(has_text("capture", "QR detectado: Capturado · Enter para guardar")) << text_of("capture", ".dk-capture");
  EXPECT_EQ(run("capture", "return String(document.body.innerText.includes('MFRGGZDFMZTWQ2LK'))"), "false");
  shoot("capture-overlay.png", "capture");
  focus("Capturar QR de la pantalla");
  x("xdotool key Return");
  ASSERT_TRUE(app_->iterate_until([this] { return app_->window("capture") == nullptr; }, 30000)) << "Enter closes the capture";
  ASSERT_TRUE(app_->iterate_until([this] { return app_->window("main")->is_visible(); }, 30000));
  ASSERT_TRUE(wait_for("main", "return (await window.__app.codes()).some(c => c.issuer === 'Capturado')"));
  EXPECT_TRUE(wait_for("main", "return window.__app.notices().includes('Capturado agregado y cifrado en Personal.')"));
  x("pkill -f '" + viewer + "' 2>/dev/null");
}

TEST_F(DesktopPages, B_StartsLockedThenTheQuickWindow) {
  // A new run starts on the lock screen.
  ASSERT_TRUE(wait_for("main", "return location.hash === '#/desbloquear' && !!document.querySelector('.dk-gate__title')"));
  EXPECT_EQ(text_of("main", ".dk-gate__title"), "Morvalen está bloqueado");
  EXPECT_EQ(text_of("main", ".dk-gate__who"), kEmail);
  EXPECT_EQ(run("main", "return String(document.body.innerText.includes('Windows Hello'))"), "false") << "no biometric unlock here";
  shoot("lock-screen-light.png", "main", "1200x800+0+0");
  run("main", "window.__app.setPrefs({ theme: 'dark' }); return 'ok';");
  ASSERT_TRUE(wait_for("main", "return document.documentElement.getAttribute('data-theme') === 'dark'"));
  shoot("lock-screen-dark.png", "main", "1200x800+0+0");
  run("main", "window.__app.setPrefs({ theme: 'system' }); return 'ok';");

  // Wrong passwords, typed: the attempts left, then the pause.
  focus("Morvalen");
  for (int i = 1; i <= 5; ++i) {
    type_into("main", "input[type=password]", "wrong password " + std::to_string(i));
    x("xdotool key Return");
    const std::string expected = i == 5   ? "No coincide."
                                 : i == 4 ? "No coincide. Te queda 1 intento antes de una pausa."
                                          : "No coincide. Te quedan " + std::to_string(5 - i) + " intentos antes de una pausa.";
    ASSERT_TRUE(wait_for("main", "return document.querySelector('.dk-gate__error')?.textContent === " + Json(expected).dump(), 400))
        << i << ": " << text_of("main", ".dk-gate__error");
  }
  ASSERT_TRUE(wait_for("main", "return /^Intenta de nuevo en 0:[0-3][0-9]\\. Cada error alarga la espera\\.$/.test(document.querySelector('.dk-gate__pause')?.textContent ?? '')"))
      << text_of("main", ".dk-gate__pause");
  EXPECT_EQ(run("main", "return String(document.querySelector('input[type=password]').disabled)"), "true");
  // The pause is 30 s; then the right password opens the codes.
  ASSERT_TRUE(wait_for("main", "return !document.querySelector('.dk-gate__pause')", 900));
  type_into("main", "input[type=password]", kPassword);
  x("xdotool key Return");
  ASSERT_TRUE(wait_for("main", "return location.hash === '#/codigos'", 400)) << hash();

  // The shortcut chosen in the last run was read back from the settings file.
  const std::string settings = testing::read_text(fs::path(env("XDG_CONFIG_HOME")) / "orvendal.morvalen.desktop" / "settings.json");
  EXPECT_NE(settings.find("CommandOrControl+Alt+K"), std::string::npos) << settings;

  // The quick window over the monitor under the pointer: type an issuer, Enter copies its code.
  x("xdotool mousemove --sync 1400 700");
  x("xdotool key ctrl+alt+k");
  ASSERT_TRUE(app_->iterate_until([this] { return app_->window("quick") && app_->window("quick")->is_visible(); }, 30000));
  ASSERT_TRUE(wait_for("quick", "return document.activeElement?.getAttribute('aria-label') === 'Buscar código'"));
  const std::string quick_id = window_id(kQuickTitle);
  ASSERT_FALSE(quick_id.empty());
  const std::string geometry = x("xdotool getwindowgeometry " + quick_id);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(geometry, m, std::regex("Position: (\\d+),(\\d+).*\\n.*Geometry: (\\d+)x(\\d+)"))) << geometry;
  const int qx = std::stoi(m[1]), qy = std::stoi(m[2]), qw = std::stoi(m[3]), qh = std::stoi(m[4]);
  EXPECT_GE(qx, 0);
  EXPECT_GE(qy, 0);
  EXPECT_LE(qx + qw, 1600) << geometry;
  EXPECT_LE(qy + qh, 1000) << geometry;
  x("xdotool type --delay 60 git");
  ASSERT_TRUE(wait_for("quick", "return [...document.querySelectorAll('[role=option]')].map(o => o.querySelector('.dk-quick__label').textContent).join('|') === 'GitHub · ana'"))
      << text_of("quick", ".dk-quick");
  EXPECT_EQ(text_of("quick", "[role=option][aria-selected=true] .dk-quick__hint"), "Enter copia");
  // The window follows the content's height (opaque here: no room around the card).
  const std::string content = run("quick", "const el = document.querySelector('.dk-quick'); return String(Math.max(120, Math.ceil(Math.max(el.offsetHeight, el.getBoundingClientRect().height))))");
  std::string quick_geometry;
  for (int i = 0; i < 50; ++i) {
    quick_geometry = x("xdotool getwindowgeometry " + quick_id);
    if (quick_geometry.find("x" + content + "\n") != std::string::npos) break;
    settle(100);
  }
  EXPECT_NE(quick_geometry.find("x" + content + "\n"), std::string::npos) << content << " vs " << quick_geometry;
  shoot("quick-window-light.png", "quick");
  run("main", "window.__app.setPrefs({ theme: 'dark' }); return 'ok';");
  ASSERT_TRUE(wait_for("quick", "return document.documentElement.getAttribute('data-theme') === 'dark'"));
  shoot("quick-window-dark.png", "quick");
  run("main", "window.__app.setPrefs({ theme: 'system' }); return 'ok';");

  const std::string before = run("main", "return (await window.__app.codes()).find(c => c.issuer === 'GitHub').code");
  x("xdotool key Return");
  ASSERT_TRUE(app_->iterate_until([this] { return !app_->window("quick")->is_visible(); }, 30000)) << "a copy hides the window";
  const std::string after = run("main", "return (await window.__app.codes()).find(c => c.issuer === 'GitHub').code");
  const std::string copied = trimmed(x("xclip -selection clipboard -o 2>/dev/null"));
  EXPECT_TRUE(copied == before || copied == after) << copied << " vs " << before << "/" << after;
  EXPECT_EQ(copied.size(), 6u) << copied;

  // Opened again it starts empty; losing the focus hides it.
  x("xdotool key ctrl+alt+k");
  ASSERT_TRUE(app_->iterate_until([this] { return app_->window("quick")->is_visible(); }, 30000));
  ASSERT_TRUE(wait_for("quick", "return document.querySelector('input[type=search]').value === '' && document.body.innerText.includes('Dropbox')"));
  settle(1000);  // a window shown a moment ago is not hidden on its first focus loss
  focus("Morvalen");
  EXPECT_TRUE(app_->iterate_until([this] { return !app_->window("quick")->is_visible(); }, 30000)) << "focus loss hides it";

  // Ctrl+L locks again.
  x("xdotool key ctrl+l");
  ASSERT_TRUE(wait_for("main", "return location.hash === '#/desbloquear'"));
}

// As in a Wayland session (desktop_portal_test.sh: the desktop's stand-ins on the bus): the desktop
// pictures the screen, and the capture window selects the QR from that picture into the list.
TEST_F(DesktopPages, F_CaptureFromThePortalsPicture) {
  ASSERT_STREQ(std::getenv("XDG_SESSION_TYPE"), "wayland");
  ASSERT_TRUE(wait_for("main", "return location.hash === '#/desbloquear' && !!document.querySelector('.dk-gate__title')"));
  focus("Morvalen");
  type_into("main", "input[type=password]", kPassword);
  x("xdotool key Return");
  ASSERT_TRUE(wait_for("main", "return location.hash === '#/codigos'", 400)) << hash();

  const std::string link = "otpauth://totp/Retrato:ana?secret=MFRGGZDFMZTWQ2LK&issuer=Retrato";
  const fs::path qr = work_ / "portal-qr.png";
  const fs::path picture = work_ / "portal-screen.png";
  ASSERT_EQ(std::system(("qrencode -s 8 -m 2 -o '" + qr.string() + "' " + Json(link).dump()).c_str()), 0);
  const auto monitor = app_->primary_monitor();
  ASSERT_TRUE(monitor.has_value());
  ASSERT_EQ(std::system(("convert -size " + std::to_string(monitor->width) + "x" + std::to_string(monitor->height) + " xc:#d0d0d0 '" +
                         qr.string() + "' -geometry +1250+150 -composite '" + picture.string() + "'")
                            .c_str()),
            0);
  x("gdbus call --session --dest org.morvalen.StandIn --object-path /StandIn --method org.morvalen.StandIn.NextScreenshot '" +
    picture.string() + "' 0");
  ASSERT_EQ(run("main", "return await window.__app.startCapture()"), "started");
  ASSERT_TRUE(app_->iterate_until([this] { return app_->window("capture") && app_->window("capture")->is_visible(); }, 30000));
  ASSERT_TRUE(wait_for("capture", "return document.body.innerText.includes('Arrastra para seleccionar el QR · Esc para cancelar')"));
  x("xdotool mousemove --sync 1230 130 mousedown 1 mousemove --sync 1300 200 mousemove --sync 1560 480 mouseup 1");
  ASSERT_TRUE(has_text("capture", "QR detectado: Retrato · Enter para guardar")) << text_of("capture", ".dk-capture");
  focus("Capturar QR de la pantalla");
  x("xdotool key Return");
  ASSERT_TRUE(app_->iterate_until([this] { return app_->window("capture") == nullptr; }, 30000)) << "Enter closes the capture";
  ASSERT_TRUE(wait_for("main", "return (await window.__app.codes()).some(c => c.issuer === 'Retrato')"));
  EXPECT_TRUE(wait_for("main", "return window.__app.notices().includes('Retrato agregado y cifrado en Personal.')"));

  // The settings show the trigger the desktop gave the shortcut.
  show_shortcut_settings();
  EXPECT_TRUE(wait_for("main", "return document.querySelector('.dk-shortcuts .dk-keys')?.getAttribute('aria-label') === 'Ctrl + Alt + K'"))
      << text_of("main", ".dk-shortcuts");
  EXPECT_TRUE(has_text("main", "Abre la búsqueda desde cualquier app"));
  shoot_themes("shortcuts-wayland-portal");
}

// A Wayland session whose desktop offers no GlobalShortcuts: the settings say that the shortcut
// works only with the program in front, instead of showing one that never fires elsewhere.
TEST_F(DesktopPages, G_ShortcutsWithoutThePortal) {
  ASSERT_STREQ(std::getenv("XDG_SESSION_TYPE"), "wayland");
  ASSERT_TRUE(wait_for("main", "return location.hash === '#/desbloquear'"));
  unlock_by_page();
  show_shortcut_settings();
  const std::string window_only = "Este escritorio no ofrece atajos globales: el atajo solo funciona con Morvalen en primer plano.";
  ASSERT_TRUE(has_text("main", window_only)) << text_of("main", ".dk-shortcuts");
  EXPECT_EQ(run("main", "return String(document.querySelector('.dk-shortcuts').innerText.includes('Sin asignar'))"), "false");
  EXPECT_EQ(run("main", "return document.querySelector('.dk-shortcuts .dk-keys')?.getAttribute('aria-label') ?? ''"), "Ctrl + Alt + K");
  shoot_themes("shortcuts-wayland-window");
}

// The SSH agent as ssh and git meet it: a key made in the passwords space, the agent switched on
// from its settings page, OpenSSH's own programs on its socket with each signature approved in the
// window, and nothing listed once the space is locked. Then the extension page over the real bridge.
TEST_F(DesktopPages, E_SshAgentAndExtensionPages) {
  ASSERT_TRUE(wait_for("main", "return location.hash === '#/desbloquear'"));
  unlock_by_page();
  ASSERT_EQ(run("main", "try { return await window.__app.setUpSpace(" + Json(kPassword).dump() + "); } catch (e) { return 'error: ' + e?.message; }"), "ok");

  // The key is imported on the editor page, from the keyboard: OpenSSH's own key with a passphrase,
  // refused with the reason while the passphrase is wrong.
  const fs::path made = work_ / "made_ed25519";
  x("ssh-keygen -q -t ed25519 -N 'frase de prueba' -C ana@laptop -f '" + made.string() + "'");
  const std::string pub = trimmed(testing::read_text(fs::path(made.string() + ".pub")));
  run("main", "location.hash = '#/contrasenas/nueva?tipo=sshKey'; return 'ok';");
  // Each field by its label, marked for the key presses.
  const auto mark = [this](const std::string& label, const std::string& name) {
    return run("main", "const l = [...document.querySelectorAll('label')].find(l => l.textContent.trim() === " + Json(label).dump() +
                           "); const el = l && document.getElementById(l.htmlFor); if (!el) return 'missing'; el.dataset.t = " + Json(name).dump() + "; return 'ok';");
  };
  const auto mark_button = [this](const std::string& text, const std::string& name) {
    return run("main", "const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === " + Json(text).dump() +
                           "); if (!b) return 'missing'; b.dataset.t = " + Json(name).dump() + "; return 'ok';");
  };
  ASSERT_TRUE(wait_for("main", "return document.body.innerText.includes('Importar llave')", 400)) << run("main", "return document.body.innerText");
  ASSERT_EQ(mark("Nombre", "name"), "ok");
  ASSERT_EQ(mark("O pega una llave privada OpenSSH", "key"), "ok");
  ASSERT_EQ(mark("Frase de la llave (si tiene)", "phrase"), "ok");
  ASSERT_EQ(mark_button("Importar llave", "import"), "ok");
  focus("Morvalen");
  type_into("main", "[data-t=name]", "Servidor de prueba");
  x("xclip -selection clipboard -loops 1 < '" + made.string() + "' >/dev/null 2>&1 & sleep 0.3");
  press_on("main", "[data-t=key]", "ctrl+v");
  ASSERT_TRUE(wait_for("main", "return document.querySelector('[data-t=key]').value.includes('BEGIN OPENSSH PRIVATE KEY')")) << "the key was not pasted";
  type_into("main", "[data-t=phrase]", "otra frase");
  press_on("main", "[data-t=import]", "Return");
  ASSERT_TRUE(has_text("main", "La frase de contraseña no es correcta."));
  press_on("main", "[data-t=phrase]", "ctrl+a BackSpace");
  type_into("main", "[data-t=phrase]", "frase de prueba");
  press_on("main", "[data-t=import]", "Return");
  ASSERT_TRUE(wait_for("main", "return [...document.querySelectorAll('textarea')].some(t => t.value.startsWith(" + Json(pub.substr(0, pub.find(' ', 12))).dump() + "))"))
      << run("main", "return document.body.innerText");
  const std::string saves = run("main", "return String(document.querySelector('form.pw-editor__form button[type=submit]')?.textContent)");
  EXPECT_EQ(saves, "Guardar llave SSH");
  press_on("main", "form.pw-editor__form button[type=submit]", "Return");
  ASSERT_TRUE(wait_for("main", "return /^#\\/contrasenas\\/item\\//.test(location.hash)", 400)) << hash();
  const std::string blob = pub.substr(0, pub.find(' ', 12));
  const fs::path key = work_ / "ssh_key.pub";
  std::ofstream(key) << pub << "\n";
  std::ofstream(work_ / "authorized_keys") << pub << "\n";
  const std::string sock = env("XDG_RUNTIME_DIR") + "/orvendal.morvalen.desktop.ssh-agent.sock";
  const std::string agent = "SSH_AUTH_SOCK='" + sock + "' ";

  // The settings page, from the keyboard: the switch starts the agent.
  run("main", "location.hash = '#/ajustes/ssh'; return 'ok';");
  ASSERT_TRUE(wait_for("main", "const s = document.querySelector('[role=switch]'); return !!s && !s.disabled", 400))
      << run("main", "return document.body.innerText");
  EXPECT_TRUE(has_text("main", "Con Contraseñas bloqueado el agente no lista ni firma."));
  EXPECT_EQ(run("main", "return String(document.body.innerText.includes('Disponible en Morvalen para Windows.'))"), "false");
  shoot_themes("ssh-agent-page");
  focus("Morvalen");
  press_on("main", "[role=switch]", "space");
  ASSERT_TRUE(has_text("main", "Agente SSH activado")) << run("main", "return document.body.innerText");
  EXPECT_EQ(run("main", "return document.querySelector('[role=switch]').getAttribute('aria-checked')"), "true");

  // ssh-add lists the item with its title.
  const std::string listed = trimmed(x(agent + "ssh-add -L 2>&1"));
  EXPECT_EQ(listed, blob + " Servidor de prueba");

  // A command that waits for an approval runs beside the main loop.
  struct Background {
    std::atomic<bool> done{false};
    std::string out;
    std::thread worker;
    ~Background() {
      if (worker.joinable()) worker.join();
    }
  };
  auto start = [](Background& b, const std::string& cmd) {
    b.worker = std::thread([&b, cmd] {
      b.out = read_all(cmd + " 2>&1; echo \"rc=$?\"");
      b.done = true;
    });
  };
  auto finish = [this](Background& b) {
    app_->iterate_until([&] { return b.done.load(); }, 30000);
    if (b.worker.joinable()) b.worker.join();
    return b.out;
  };
  auto dialog_for = [this](const std::string& program) {
    return wait_for("main", "const d = document.querySelector('[role=dialog]'); return !!d && d.innerText.includes('¿Autorizar esta firma SSH?') && d.innerText.includes(" +
                                Json("Programa que pide la firma: " + program).dump() + ") && d.innerText.includes('Servidor de prueba')",
                    400);
  };

  // ssh-keygen -Y sign: the dialog names the program and the key; "Aprobar" clicked with the pointer.
  std::ofstream(work_ / "msg") << "a commit to sign\n";
  Background sign;
  start(sign, agent + "ssh-keygen -Y sign -f '" + key.string() + "' -n git '" + (work_ / "msg").string() + "'");
  ASSERT_TRUE(dialog_for(fs::canonical("/usr/bin/ssh-keygen").string())) << run("main", "return document.body.innerText");
  const std::string fingerprint = trimmed(x("ssh-keygen -lf '" + key.string() + "' | cut -d' ' -f2"));
  EXPECT_TRUE(has_text("main", fingerprint));
  shoot_themes("ssh-approval");
  const std::string at = run("main", "const b = [...document.querySelectorAll('[role=dialog] button')].find(e => e.textContent === 'Aprobar'); "
                                     "const r = b.getBoundingClientRect(); return Math.round(r.x + r.width / 2) + ' ' + Math.round(r.y + r.height / 2);");
  x("xdotool mousemove --window " + window_id("Morvalen") + " " + at + " click 1");
  const std::string signed_out = finish(sign);
  EXPECT_NE(signed_out.find("rc=0"), std::string::npos) << signed_out;
  ASSERT_TRUE(wait_for("main", "return !document.querySelector('[role=dialog]')"));
  std::ofstream(work_ / "allowed_signers") << "ana@laptop " << blob << "\n";
  const std::string verify = "ssh-keygen -Y verify -f '" + (work_ / "allowed_signers").string() + "' -I ana@laptop -n git -s '" + (work_ / "msg.sig").string() + "' < '" +
                             (work_ / "msg").string() + "' >/dev/null 2>&1 && echo verified";
  EXPECT_EQ(trimmed(x(verify)), "verified");

  // ssh to the local sshd: approved from the keyboard with "Recordar…", so the second login asks nothing.
  const std::string port = env("MORVALEN_SSHD_PORT");
  ASSERT_FALSE(port.empty()) << "run by desktop_pages_test.sh";
  const std::string ssh = agent + "ssh -F /dev/null -p " + port + " -o BatchMode=yes -o IdentitiesOnly=yes -i '" + key.string() + "' -o IdentityAgent='" + sock +
                          "' -o UserKnownHostsFile='" + (work_ / "known_hosts").string() +
                          "' -o StrictHostKeyChecking=accept-new -o PasswordAuthentication=no -o ConnectTimeout=10 \"$(id -un)@127.0.0.1\" echo logged-in-through-the-agent";
  Background login;
  start(login, ssh);
  ASSERT_TRUE(dialog_for(fs::canonical("/usr/bin/ssh").string())) << run("main", "return document.body.innerText");
  focus("Morvalen");
  press_on("main", "[role=dialog] input[type=checkbox]", "space");
  ASSERT_EQ(run("main", "return String(document.querySelector('[role=dialog] input[type=checkbox]').checked)"), "true");
  press_on("main", "[role=dialog] .mv-btn--primary", "Return");
  const std::string logged = finish(login);
  EXPECT_NE(logged.find("logged-in-through-the-agent"), std::string::npos) << logged;
  Background again;
  start(again, ssh);
  const std::string second = finish(again);
  EXPECT_NE(second.find("logged-in-through-the-agent"), std::string::npos) << second;
  EXPECT_EQ(run("main", "return String(!!document.querySelector('[role=dialog]'))"), "false") << "a remembered program asked again";

  // The passwords space locked: the agent lists nothing.
  EXPECT_EQ(run("main", "return window.__app.lockSpace()"), "false");
  settle(300);
  EXPECT_EQ(trimmed(x(agent + "ssh-add -L 2>&1; echo \"rc=$?\"")), "The agent has no identities.\nrc=1");

  // The extension page over the program's own bridge (extension unlock starts on): no pairings yet;
  // switched off from the keyboard, the sign-in switch is off and fixed and the list goes; on again.
  run("main", "location.hash = '#/ajustes/extension'; return 'ok';");
  ASSERT_TRUE(wait_for("main", "const s = document.querySelector('[role=switch]'); return !!s && !s.disabled && s.getAttribute('aria-checked') === 'true'", 400))
      << run("main", "return document.body.innerText");
  ASSERT_TRUE(has_text("main", "Ninguna. Para vincular, abre la extensión de Morvalen"));
  focus("Morvalen");
  press_on("main", "[role=switch]", "space");
  ASSERT_TRUE(has_text("main", "Desbloqueo de la extensión desactivado")) << run("main", "return document.body.innerText");
  EXPECT_TRUE(wait_for("main", "const s = document.querySelectorAll('[role=switch]')[1]; return s.disabled && s.getAttribute('aria-checked') === 'false' && !document.body.innerText.includes('Extensiones vinculadas')"));
  press_on("main", "[role=switch]", "space");
  ASSERT_TRUE(has_text("main", "Desbloqueo de la extensión activado")) << run("main", "return document.body.innerText");
  ASSERT_TRUE(has_text("main", "Extensiones vinculadas"));
  shoot_themes("extension-page");
}

// The answers of a new kit and of a password change lost (the service applied each, the window saw a
// network error): what each settings page says then, and the same button finishing it. The password
// is set back at the end for the phases after this one.
TEST_F(DesktopPages, H_SettingsAfterLostAnswers) {
  const std::string kNewPassword = "otra frase larga para la caja 2026";
  ASSERT_TRUE(wait_for("main", "return location.hash === '#/desbloquear'"));
  unlock_by_page();
  const auto lose = [this](const std::string& method, const std::string& path) {
    x("curl -s -o /dev/null -X POST -H 'content-type: application/json' -d '" + Json{{"method", method}, {"path", path}}.dump() + "' " +
      env("MORVALEN_TEST_SERVICE") + "/__control/drop-answers");
  };
  // The field of this label emptied and typed into through X, until it holds the text: a loaded
  // machine can lose a typed key.
  const auto fill = [this](const std::string& label, const std::string& text) {
    const std::string field = "const l = [...document.querySelectorAll('label')].find(l => l.textContent.trim() === " + Json(label).dump() +
                              "); const el = l && document.getElementById(l.htmlFor);";
    for (int attempt = 0; attempt < 3; ++attempt) {
      ASSERT_EQ(run("main", field + " if (!el) return 'missing'; el.focus(); return 'ok';"), "ok") << label;
      x("xdotool key --delay 40 ctrl+a BackSpace");
      x("xdotool type --delay 30 " + Json(text).dump());
      if (wait_for("main", field + " return String(el.value === " + Json(text).dump() + ")", 100)) return;
    }
    FAIL() << label << " never held what was typed";
  };
  const auto shows = [this](const std::string& text) {
    return wait_for("main", "return document.body.innerText.includes(" + Json(text).dump() + ")", 1200);
  };
  const auto change_password = [&](const std::string& current, const std::string& next) {
    fill("Contrase\u00f1a actual", current);
    fill("Nueva contrase\u00f1a", next);
    fill("Repite la nueva", next);
    x("xdotool key Return");
  };
  focus("Morvalen");

  run("main", "location.hash = '#/ajustes/kit'; return 'ok';");
  ASSERT_TRUE(shows("Generar kit nuevo"));
  fill("Contrase\u00f1a maestra", kPassword);
  lose("PUT", "/v1/account/recovery-kit");
  x("xdotool key Return");
  ASSERT_TRUE(shows("No pudimos generar el kit. Revisa tu conexi\u00f3n e int\u00e9ntalo de nuevo.")) << run("main", "return document.body.innerText");
  shoot_themes("kit-lost-answer");
  fill("Contrase\u00f1a maestra", kPassword);
  x("xdotool key Return");
  EXPECT_TRUE(shows("El anterior ya no sirve. Imprime este y gu\u00e1rdalo como un pasaporte.")) << run("main", "return document.body.innerText");

  run("main", "location.hash = '#/ajustes/contrasena'; return 'ok';");
  ASSERT_TRUE(shows("Cambiar y cerrar otras sesiones"));
  lose("POST", "/v1/account/password");
  change_password(kPassword, kNewPassword);
  ASSERT_TRUE(shows("No pudimos cambiar la contrase\u00f1a. Revisa tu conexi\u00f3n e int\u00e9ntalo de nuevo.")) << run("main", "return document.body.innerText");
  shoot_themes("password-lost-answer");
  // Another new password is told that the one typed then took effect; that one finishes the change.
  change_password(kPassword, "una tercera frase larga para la caja");
  ASSERT_TRUE(shows("Tu contrase\u00f1a ya cambi\u00f3 a la nueva que escribiste antes.")) << run("main", "return document.body.innerText");
  shoot_themes("password-changed-before");
  change_password(kPassword, kNewPassword);
  ASSERT_TRUE(wait_for("main", "return location.hash === '#/ajustes'", 1200)) << run("main", "return document.body.innerText");

  run("main", "location.hash = '#/ajustes/contrasena'; return 'ok';");
  ASSERT_TRUE(shows("Cambiar y cerrar otras sesiones"));
  change_password(kNewPassword, kPassword);
  ASSERT_TRUE(wait_for("main", "return location.hash === '#/ajustes'", 1200)) << run("main", "return document.body.innerText");
}

TEST_F(DesktopPagesUpdate, C_ARefusedUpdateShowsTheBlockAndNoBanner) {
  // A package whose signature is not from the update key.
  serve_release(testing::make_minisign_key(work_, "stranger"), "package-refused", "new program");
  ASSERT_NO_FATAL_FAILURE(start_app());
  // The lock screen's gate, then the main window's alert once unlocked; never a ready banner.
  ASSERT_TRUE(wait_for("main", "return document.body.innerText.includes('Bloqueamos una actualización sin firma válida de Morvalen.')", 600))
      << run("main", "return document.body.innerText");
  unlock_by_page();
  ASSERT_TRUE(wait_for("main", "return location.hash === '#/codigos'"));
  EXPECT_TRUE(has_text("main", "Bloqueamos una actualización"));
  EXPECT_TRUE(has_text("main", "El paquete no tenía una firma válida de Morvalen, así que no se instaló. Tu bóveda no cambió."));
  EXPECT_EQ(run("main", "return String(document.body.innerText.includes('Reiniciar ahora'))"), "false");
  EXPECT_EQ(testing::read_text(work_ / "installed-morvalen"), "old program");
}

TEST_F(DesktopPagesUpdate, D_ReiniciarAhoraLocksAndInstalls) {
  // The key this run trusts (made by the script before the program started).
  serve_release({work_ / "release.pub", work_ / "release.key"}, "package-good", "new program 9.9.9");
  ASSERT_NO_FATAL_FAILURE(start_app());
  unlock_by_page();
  ASSERT_TRUE(wait_for("main", "return document.body.innerText.includes('Versión 9.9.9 lista. Se instalará al reiniciar la app.')", 600))
      << run("main", "return document.body.innerText");
  std::fprintf(stderr, "banner shown\n");
  focus("Morvalen");
  // The program ends inside this press: the script checks the status, the order and the file.
  press_on("main", ".mv-banner .mv-btn--primary", "Return");
  settle(10000);
  ADD_FAILURE() << "the program did not end after Reiniciar ahora";
}

}  // namespace
}  // namespace morvalen

// The biometric unlock and the presence approvals in the real window, with the program's own Hello:
// polkit on a system bus of this test's own (python3-dbusmock's polkitd template, answering as the
// test says), the keys in gnome-keyring, the local account service. The lock screen offers the
// unlock, the authority grants it and the codes are listed without the password; when the user does
// not authenticate, it is refused. The security settings enrol the presence key; another device's
// unlock request is approved with it, and OpenSSL checks the service's copy of the signature
// against the public key the page registered. Run by polkit_window_test.sh; the tests go in order.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.hpp"
#include "common/base64.hpp"
#include "context/policy.hpp"
#include "secrets/polkit_mock.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace morvalen {
// Drives one running app from outside and inside: scripts evaluated in its main window read and
// steer the page, while xdotool sends real key presses through X. The suite makes the mock
// authority, the app and the peer process once, in that order, and both tests share them through
// static fields. Whatever waits, be it a script, a shell command or a peer's answer, does so by
// iterating the GTK loop, because the window has to keep working meanwhile. Test B starts from
// what test A leaves: the account signed up, the app unlocked and the authority granting.
AssetTable desktop_pages_assets();  // generated from the test page

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kPassword = "correct horse battery staple";
const std::string kGitHub = "otpauth://totp/GitHub:ana?secret=JBFHX9CSUMMI2IFV&issuer=GitHub";
const std::string kDropbox = "otpauth://totp/Dropbox:ana?secret=KRSXG5CTMVRXEZLU&issuer=Dropbox";
// Python literals for the result of polkit's CheckAuthorization: is authorized, is challenge,
// details. A closed dialog and a failed authentication both have False first; only the
// polkit.dismissed detail tells them apart, and the page must react differently to each.
const std::string kGranted = "(True, False, {})";
const std::string kDismissed = "(False, False, {'polkit.dismissed': 'true'})";
const std::string kNotAuthenticated = "(False, False, {})";

// An unset variable reads as an empty string, so callers test for empty() and need no null check.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Blocks until the command closes its output. The exit status is dropped, and a command that could
// not start gives an empty string, so callers judge by the text alone.
std::string read_all(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  pclose(p);
  return out;
}

// Another device of the account: web/e2e/peer_devices.ts, one JSON line each way.
class Peers {
 public:
  // The program and script paths are relative to the web folder, which is the child's working
  // directory. DO_NOT_REAP_CHILD leaves the exit status for the destructor's waitpid.
  Peers() {
    const std::string web = env("MORVALEN_WEB");
    gchar* argv[] = {const_cast<gchar*>("node_modules/.bin/tsx"), const_cast<gchar*>("e2e/peer_devices.ts"), nullptr};
    // g_environ_setenv takes over the copied environment and returns the list to use from then on,
    // so only the returned pointer is freed. This process's own environment does not change.
    gchar** envp = g_environ_setenv(g_get_environ(), "MORVALEN_SERVICE", env("MORVALEN_TEST_SERVICE").c_str(), TRUE);
    GError* error = nullptr;
    const bool ok = g_spawn_async_with_pipes(web.c_str(), argv, envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &in_,
                                             &out_, nullptr, &error);
    g_strfreev(envp);
    if (!ok) {
      ADD_FAILURE() << "peers: " << error->message;
      g_error_free(error);
    }
  }
  ~Peers() {
    // The checks skip whatever still has its initial -1, as after a failed start. A running child
    // is told to end and then waited for, so it does not stay behind as a zombie.
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  void send(const Json& command) {
    // The newline ends the command for the reader on the other side, and dump() without an indent
    // puts no line break inside it. A short write counts as a failure.
    const std::string line = command.dump() + "\n";
    ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next answer, read on its own thread while `pump` keeps the window going.
  template <typename Pump>
  Json answer(Pump&& pump) {
    // Atomic because the reader thread sets it while the main thread polls it. The text itself
    // needs no lock: it is looked at only after join().
    std::atomic<bool> done{false};
    std::string line;
    std::thread reader([&] {
      // Read byte by byte so that nothing after the newline is consumed; a later answer is still
      // whole in the pipe. The loop also stops when the peer closes its end.
      char c = 0;
      while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
      done = true;
    });
    pump([&] { return done.load(); });
    reader.join();
    // Parsing without exceptions turns a broken or empty line into a discarded value. That is no
    // object, so the expectation below fails and prints the line as it came.
    const Json j = Json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.value("ok", false)) << line;
    return j;
  }

 private:
  GPid pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Fixture whose state belongs to the suite, not to a single test. The helpers are static because
// they work on the one shared app.
class PolkitWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The mock bus must be up, and its address in the environment, before the app is built, or the
    // app's first call could go to the machine's own system bus. answer_with takes a whole Python
    // assignment, while when_asked in the tests takes just the tuple.
    authority_ = new testing::MockAuthority;
    authority_->start();
    authority_->answer_with("ret = " + kGranted);
    // The program's own Hello asks the system bus: here, the test's.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", authority_->address().c_str(), 1);

    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
    const std::string service = env("MORVALEN_TEST_SERVICE");
    ASSERT_FALSE(service.empty()) << "run by polkit_window_test.sh";
    auto states = std::make_unique<shell::StateRegistry>();
    manage_initial_states(*states);
    const AssetTable assets = desktop_pages_assets();
    auto ctx = build_app_context(assets);
    // Cutting the four letters "http" keeps the rest of the address, so http becomes ws, and
    // https, which leaves an "s" in front, becomes wss.
    const std::string ws = "ws" + service.substr(4);
    // The content policy has to name the test's service, over HTTP and over WebSocket, for the
    // page to be able to reach it. The script hashes come from the same asset table the app
    // serves.
    ctx->html_policy = production_policy({service, ws, service, service, service, service}, assets.script_hashes);
    // With no endpoints there is no update server to ask during the tests.
    ctx->updates.endpoints = {};
    app_ = new shell::GtkApp(std::move(*ctx), app_handlers(), std::move(states));
    app_->start();
    ASSERT_TRUE(app_->iterate_until([] { return app_->window("main") != nullptr; }, 10000));
    // shoot_themes crops the screen from its top left corner, so the window has to sit there.
    app_->window("main")->set_position(0, 0);
    ASSERT_TRUE(wait_for("return window.__app?.ready() === true", 600)) << "the main page never loaded";
    // The address is stored first and the page then loaded again to start with it. The pause gives
    // the reload time to begin, and the wait after it also compares service(), so being ready is
    // not enough.
    run("localStorage.setItem('e2e.service', " + Json(service).dump() + "); location.reload(); return 'ok';");
    settle(500);
    ASSERT_TRUE(wait_for("return window.__app?.ready() === true && window.__app.service() === " + Json(service).dump(), 600));
    peers_ = new Peers;
  }
  static void TearDownTestSuite() {
    delete peers_;
    delete authority_;
  }

  // Runs a function body in the main window, where await is allowed, and returns its value as
  // text. The callback arrives through the GTK loop, so the loop is iterated until then, for up to
  // 60 s; without a value the caller gets "no answer", which matches no expected text.
  static std::string run(const std::string& body) {
    std::optional<std::string> result;
    bool done = false;
    app_->evaluate("main", body, [&](std::optional<std::string> r) {
      result = std::move(r);
      done = true;
    });
    app_->iterate_until([&] { return done; }, 60000);
    return result.value_or("no answer");
  }
  // The script must yield exactly true. The default 300 tries with 50 ms pauses make at least 15 s
  // of waiting, and 600 tries at least 30 s, plus the time the scripts take.
  static bool wait_for(const std::string& body, int tries = 300) {
    for (int i = 0; i < tries; ++i) {
      if (run(body) == "true") return true;
      settle(50);
    }
    return false;
  }
  // The condition is never true, so the loop runs for the full time. A plain sleep would freeze
  // the window instead.
  static void settle(int ms) { app_->iterate_until([] { return false; }, ms); }
  // The command runs on a worker thread because xdotool and import deal with this very window,
  // which must go on handling its events. join() comes before the return, so the output is
  // complete and no longer being written.
  static std::string x(const std::string& cmd) {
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
  // Sends one command and takes one answer, so the two streams stay in step. The loop gets up to
  // 120 s because the peer may be waiting on the service.
  static Json peer(Json command) {
    peers_->send(command);
    return peers_->answer([](auto done) { app_->iterate_until(done, 120000); });
  }
  // dump() makes a quoted and escaped JavaScript string of the text. innerText leaves out what is
  // not rendered, so a hidden element with these words does not count.
  static bool shows(const std::string& text) {
    return wait_for("return document.body.innerText.includes(" + Json(text).dump() + ")");
  }
  static std::string body_text() { return run("return document.body.innerText"); }
  // Keys sent without a window id go to whatever has the X focus, so this comes before typing.
  // Searching by process id and exact title avoids other windows.
  static void focus_window() {
    const std::string id = x("xdotool search --onlyvisible --pid " + std::to_string(getpid()) + " --name '^Morvalen$' | head -1");
    x("xdotool windowfocus --sync " + id + " 2>/dev/null");
    settle(150);
  }
  // Keyboard focus on the element, then the keys through X.
  static void press_on(const std::string& selector, const std::string& keys) {
    // "missing" separates a selector that matches nothing from a script that failed. With empty
    // keys the element only gets the focus, ready for type_text.
    ASSERT_EQ(run("const el = " + selector + "; if (!el) return 'missing'; el.focus(); return 'ok';"), "ok") << selector;
    if (!keys.empty()) x("xdotool key --delay 40 " + keys);
    settle(150);
  }
  // Returns a JavaScript expression, not a result: callers paste it into larger scripts. The name
  // is taken from aria-label, then from the element aria-labelledby points to, then from the
  // button's own text, and must match in full after trimming. Without a match the expression is
  // undefined, hence the !! and ?. around it.
  static std::string button(const std::string& name) {
    return "[...document.querySelectorAll('button, [role=switch]')].find(b => { const l = b.getAttribute('aria-labelledby'); "
           "return ((b.getAttribute('aria-label') ?? (l ? document.getElementById(l)?.textContent : b.textContent)) ?? '').trim() === " +
           Json(name).dump() + "; })";
  }
  static void type_text(const std::string& text) {
    // The JSON quotes double as shell quotes. The shell still expands $ and backquotes inside
    // them, so the text must hold neither; the password is letters and spaces.
    x("xdotool type --delay 30 " + Json(text).dump());
    settle(150);
  }
  static void lock() {
    focus_window();
    x("xdotool key ctrl+l");
    ASSERT_TRUE(wait_for("return location.hash === '#/desbloquear'")) << run("return location.hash");
  }
  // The window in both themes, after its next two frames.
  static void shoot_themes(const std::string& name) {
    const std::string dir = env("MORVALEN_ARTIFACTS").empty() ? "/tmp" : env("MORVALEN_ARTIFACTS");
    for (const char* theme : {"light", "dark"}) {
      run(std::string("window.__app.setPrefs({ theme: '") + theme + "' }); return 'ok';");
      ASSERT_TRUE(wait_for(std::string("return document.documentElement.getAttribute('data-theme') === '") + theme + "'"));
      // The first animation callback runs before a frame is painted and the second one frame
      // later, so by then the new theme has been drawn once.
      run("await document.fonts.ready; await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 'ok';");
      settle(400);
      x("mkdir -p '" + dir + "' && import -window root -crop 1200x800+0+0 +repage '" + dir + "/" + name + "-" + theme + ".png' 2>/dev/null");
    }
    run("window.__app.setPrefs({ theme: 'system' }); return 'ok';");
  }
  // A running total for the whole suite, so tests compare it with a count taken just before the
  // step they look at.
  static int asked() { return authority_->calls_of("CheckAuthorization"); }

  static inline shell::GtkApp* app_ = nullptr;
  static inline testing::MockAuthority* authority_ = nullptr;
  static inline Peers* peers_ = nullptr;
  // The time in the address gives each run a new account on a service that may already know
  // earlier ones. Both tests use the same value, which lets the peer sign in to the account made
  // in test A.
  static inline std::string email_ = "hola.polkit." + std::to_string(::time(nullptr)) + "@example.com";
};

TEST_F(PolkitWindow, A_TheLockScreenUnlocksWithTheSystemsAuthentication) {
  // The page's exception is turned into text, so a failed sign-up shows its name and message in
  // the assertion.
  ASSERT_EQ(run("try { return await window.__app.signUp(" + Json(email_).dump() + ", " + Json(kPassword).dump() +
                "); } catch (e) { return 'error: ' + e?.name + ' ' + e?.message; }"),
            "unlocked");
  for (const auto& uri : {kGitHub, kDropbox}) ASSERT_EQ(run("return await window.__app.addCode(" + Json(uri).dump() + ")"), "added");

  // Locked: the biometric unlock is offered for next time, and the password turns it on.
  lock();
  ASSERT_TRUE(shows("Usar Windows Hello la próxima vez")) << body_text();
  shoot_themes("polkit-lock-offer");
  focus_window();
  press_on("document.querySelector('input[type=password]')", "");
  type_text(kPassword);
  // Counted before Return is pressed, since enrolling starts with that key and the authority may
  // be asked at once.
  const int before_enrol = asked();
  x("xdotool key Return");
  ASSERT_TRUE(shows("Listo: la próxima vez desbloquea con Windows Hello.")) << body_text();
  ASSERT_TRUE(wait_for("return location.hash === '#/codigos'", 400)) << run("return location.hash");
  // The key was made after the user was asked, once.
  EXPECT_GE(asked(), before_enrol + 1);

  // Locked again: the unlock starts by itself; the user closes the dialog, the screen stays quiet
  // and offers the button.
  authority_->when_asked(kDismissed);
  lock();
  ASSERT_TRUE(wait_for("return !!" + button("Desbloquear con Windows Hello"))) << body_text();
  // The absence of an error cannot be waited for, so the screen gets 1.5 s in which one could
  // appear before the checks below.
  settle(1500);
  EXPECT_EQ(run("return location.hash"), "#/desbloquear");
  EXPECT_EQ(run("return String(!!document.querySelector('.dk-gate__error'))"), "false") << body_text();
  shoot_themes("polkit-lock-biometric");

  // The user authenticates: the codes, without the password.
  authority_->when_asked(kGranted);
  focus_window();
  press_on(button("Desbloquear con Windows Hello"), "Return");
  ASSERT_TRUE(wait_for("return location.hash === '#/codigos'", 400)) << body_text();
  ASSERT_TRUE(wait_for("return document.body.innerText.includes('GitHub') && document.body.innerText.includes('Dropbox')")) << body_text();
  EXPECT_EQ(run("return window.__app.status()"), "unlocked");

  // The user does not authenticate: refused, the password still works.
  authority_->when_asked(kNotAuthenticated);
  // Locking starts the biometric unlock without a click, so the refusal had to be set as the
  // answer before this call.
  lock();
  ASSERT_TRUE(shows("No pudimos desbloquear con Windows Hello (código: permission_denied). Usa tu contraseña maestra.")) << body_text();
  EXPECT_EQ(run("return location.hash"), "#/desbloquear");
  EXPECT_EQ(run("return window.__app.status()"), "locked");
  shoot_themes("polkit-lock-refused");
  // The authority grants again and the password unlocks the app: test B begins with a check for
  // the unlocked state and later needs a granted approval.
  authority_->when_asked(kGranted);
  focus_window();
  press_on("document.querySelector('input[type=password]')", "");
  type_text(kPassword);
  x("xdotool key Return");
  ASSERT_TRUE(wait_for("return location.hash === '#/codigos'", 400)) << body_text();
}

TEST_F(PolkitWindow, B_AnotherDevicesUnlockIsApprovedWithThePresenceKey) {
  ASSERT_EQ(run("return window.__app.status()"), "unlocked");
  run("location.hash = '#/ajustes/seguridad'; return 'ok';");
  // An expression that is evaluated anew in each script, so it still finds the switch if the page
  // has redrawn it.
  const std::string toggle = button("Usar Windows Hello para aprobar");
  ASSERT_TRUE(wait_for("const s = " + toggle + "; return !!s && !s.disabled", 400)) << body_text();
  ASSERT_TRUE(shows("Aprueba inicios y desbloqueos de tus otros dispositivos sin escribir tu contraseña maestra")) << body_text();
  // The codes unlock's own switch says what is on.
  EXPECT_TRUE(wait_for("return " + button("Desbloquear con Windows Hello") + "?.getAttribute('aria-checked') === 'true'")) << body_text();
  run("document.querySelector('main')?.scrollTo?.(0, 0); " + toggle + ".scrollIntoView({ block: 'center' }); return 'ok';");
  shoot_themes("polkit-security-settings");

  focus_window();
  press_on(toggle, "space");
  ASSERT_TRUE(wait_for("return !!document.querySelector('[role=dialog] input[type=password]')")) << body_text();
  ASSERT_TRUE(shows("Escribe tu contraseña maestra para activarlo. Después, Windows Hello confirmará que eres tú cada vez que apruebes."));
  press_on("document.querySelector('[role=dialog] input[type=password]')", "");
  type_text(kPassword);
  x("xdotool key Return");
  ASSERT_TRUE(wait_for("return !document.querySelector('[role=dialog]')", 600)) << body_text();
  ASSERT_TRUE(shows("Activado: apruebas inicios y desbloqueos de tus otros dispositivos con Windows Hello")) << body_text();

  // Another device of the account, locked, asks to be unlocked.
  peer({{"op", "signIn"}, {"name", "laptop"}, {"email", email_}, {"password", kPassword}});
  peer({{"op", "lock"}, {"name", "laptop"}});
  peer({{"op", "askUnlock"}, {"name", "laptop"}});
  ASSERT_TRUE(shows("Solicitud para desbloquear Morvalen en")) << body_text();
  ASSERT_TRUE(shows("Te pediremos Windows Hello o tu contraseña maestra antes de aprobar.")) << body_text();
  shoot_themes("polkit-approval");
  // Taken once the request is on screen, so the increase checked below belongs to the approval and
  // not to the enrolment.
  const int before = asked();
  focus_window();
  press_on(button("Aprobar"), "Return");
  ASSERT_TRUE(shows("Aprobaste el desbloqueo del otro dispositivo.")) << body_text();
  EXPECT_GT(asked(), before);
  // Asks the other device for its own view: the approval counts only if that side ended up
  // unlocked too.
  const Json outcome = peer({{"op", "outcome"}, {"name", "laptop"}});
  EXPECT_EQ(outcome.value("outcome", ""), "done") << outcome.dump();
  EXPECT_EQ(outcome.value("status", ""), "unlocked") << outcome.dump();

  // The service's copy of the proof, checked by OpenSSL against the key the page registered.
  const std::string service = env("MORVALEN_TEST_SERVICE");
  const Json proofs = Json::parse(x("curl -s " + service + "/__control/devices/presence-proofs"), nullptr, false);
  // Exactly one proof is expected, so the service must hold none from elsewhere when this test
  // runs.
  ASSERT_TRUE(proofs.is_object() && proofs["proofs"].size() == 1) << proofs.dump();
  const Json& proof = proofs["proofs"][0];
  EXPECT_EQ(proof.value("purpose", ""), "approve-unlock");
  const fs::path dir = fs::path(env("MORVALEN_PHASE_DIR"));
  // The service hands out unpadded base64url, while openssl reads raw bytes from files, so each
  // part is decoded and written in binary.
  const auto write = [&](const std::string& name, const std::string& b64url) {
    const auto bytes = base64_decode(b64url, Base64Form::url_nofill);
    EXPECT_TRUE(bytes.has_value()) << name;
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  };
  write("presence.spki", proof.value("publicKey", ""));
  write("presence.message", proof.value("message", ""));
  write("presence.sig", proof.value("signature", ""));
  // Opens a single quote that each use closes after the file name: d + "presence.sig'" becomes one
  // quoted path, even if the folder has spaces.
  const std::string d = "'" + dir.string() + "/";
  EXPECT_NE(x("openssl pkey -pubin -inform DER -in " + d + "presence.spki' -text -noout 2>&1").find("Public-Key: (2048 bit)"), std::string::npos);
  // The registered key is DER, converted here to PEM for the -verify step below.
  x("openssl pkey -pubin -inform DER -in " + d + "presence.spki' -out " + d + "presence.pem' 2>&1");
  EXPECT_EQ(x("openssl dgst -sha256 -verify " + d + "presence.pem' -signature " + d + "presence.sig' " + d + "presence.message' 2>&1"),
            "Verified OK\n");
  // What was signed is an approval of an unlock.
  const auto signed_bytes = testing::read_bytes(dir / "presence.message");
  const std::string signed_text(signed_bytes.begin(), signed_bytes.end());
  // The label begins after two leading bytes and is 27 characters long: 8 for the first word, 1
  // for the slash, 2 for v1, 1 for the slash and 15 for the last part.
  EXPECT_EQ(signed_text.substr(2, 27), "tavimoro/v1/device-presence");
  EXPECT_NE(signed_text.find("approve-unlock"), std::string::npos);
}

}  // namespace
}  // namespace morvalen

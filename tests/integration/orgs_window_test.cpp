// The pages of imports and of shared vaults in the real web view over the real stores, against the
// local account service, each checked with axe and shot in both themes: a password import into a
// team vault whose new folders are private (the note, a broken row and a refused write named), the
// console's revocation of a member who holds a passwords vault of the team, a family's passwords
// vault left on the old key after a removal and its key change, and a member whose keys moved after
// a recovery. The other people are clients of the same service run by web/e2e/peer_devices.ts. The
// page's longest stall while a few thousand rows and codes are imported is printed, not judged: the
// benchmarks judge it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/app.hpp"
#include "context/policy.hpp"
#include "integration/test_display.hpp"
#include "platform/credential_backend.hpp"
#include "secrets/credential_store.hpp"
#include "secrets/data_dir.hpp"
#include "secrets/sealed_store.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace morvalen {
AssetTable app_frame_assets();  // generated from the shell page

namespace {

using Json = nlohmann::json;

// The account password of Ana and of the people that person() registers. recoverWithContacts later
// replaces Bea's with another phrase.
constexpr const char* kPassword = "correct horse battery staple";
// Opens the passwords space, apart from the account password. Its ñ also takes non-ASCII text
// through js() and the peers' JSON lines.
constexpr const char* kSpacePassword = "Luz-de-otoño en 7 caminos";

// An unset variable reads as an empty string, since building a std::string from null is undefined;
// callers therefore test with empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Turns text into a JavaScript literal by way of JSON, so quotes, backslashes and line breaks
// survive inside a script body: the CSV field "clave "2" arrives in the page with its three quotes
// intact. The text must be valid UTF-8, or dump() throws.
std::string js(const std::string& s) { return Json(s).dump(); }

// The other people's devices: one child process speaking a JSON line each way.
class Peers {
 public:
  // Starts the child with its stdin and stdout on two pipes: `in` carries commands to it, `out`
  // brings answers back. `web` should be an absolute path, because the tsx path built from it is
  // resolved after the chdir.
  void start(const std::string& web, const std::string& service) {
    int in[2];
    int out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // Once duplicated, the four original descriptors are closed. A copy of in[1] left open here
      // would keep the child from ever seeing the end of its own input.
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      // _exit leaves without flushing the stdio buffers or running the exit handlers inherited
      // from the test process. The script's relative path below depends on this chdir.
      if (chdir(web.c_str()) != 0) _exit(126);
      setenv("MORVALEN_SERVICE", service.c_str(), 1);
      const std::string tsx = web + "/node_modules/.bin/tsx";
      execl(tsx.c_str(), tsx.c_str(), "e2e/peer_devices.ts", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent drops the child's ends. With out[1] still open here, getline in call() would
    // block forever after the child died instead of seeing the end of the stream.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }

  // Sends the command and waits for its answer while `pump` keeps the window served.
  Json call(const Json& command, const std::function<void(const std::function<bool()>&)>& pump) {
    // dump() without indentation escapes line breaks inside strings, so a command is exactly one
    // line. The flush below is needed because stdio buffers a pipe in full blocks.
    const std::string line = command.dump() + "\n";
    fputs(line.c_str(), to_);
    fflush(to_);
    // getline blocks, so it waits on a thread of its own while the caller's thread runs the main
    // loop. The async policy is explicit because a deferred task would never report ready to the
    // poll below.
    auto answer = std::async(std::launch::async, [this] {
      std::string text;
      char* buf = nullptr;
      size_t cap = 0;
      if (getline(&buf, &cap, from_) > 0) text = buf;
      free(buf);
      return text;
    });
    // The pump may give up at its own time limit; get() then still blocks until a line or the end
    // of the stream arrives.
    pump([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const std::string text = answer.get();
    // A child that has gone gives empty text, replaced here by an answer with ok false. Malformed
    // text parses to a discarded value instead of throwing, and is_object() then stops value()
    // from being called on it. Both fail the expectation with the command and the raw text.
    Json parsed = Json::parse(text.empty() ? "{\"ok\":false,\"error\":\"no answer\"}" : text, nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed.value("ok", false)) << command.dump() << ": " << text;
    return parsed;
  }

  // The write end closes before the wait, so the child gets end of input while waitpid blocks for
  // its exit. The null and pid checks allow a call when start() never ran, or a second call.
  void stop() {
    if (to_ != nullptr) fclose(to_);
    if (from_ != nullptr) fclose(from_);
    to_ = from_ = nullptr;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

class OrgsWindowTest : public ::testing::Test {
 protected:
  // Runs once for the suite: the tests share one window, one signed-in account and one peer
  // process, so what a test leaves behind is there for the next.
  static void SetUpTestSuite() {
    {
      const std::string display_error = testing::open_test_display();
      ASSERT_TRUE(display_error.empty()) << display_error;
    }
    service_ = env("MORVALEN_TEST_SERVICE");
    ASSERT_FALSE(service_.empty()) << "run by app_frame_test.sh";
    auto handlers = app_handlers();
    // With the setup handler emptied, the stores and the window are made by hand below.
    handlers.setup = {};
    auto states = std::make_unique<shell::StateRegistry>();
    manage_initial_states(*states);
    const AssetTable assets = app_frame_assets();
    auto ctx = build_app_context(assets);
    const std::string ws = "ws" + service_.substr(4);
    // The page runs under the policy that production_policy builds, filled with the test service's
    // addresses and the script hashes of the same asset table the context was built from.
    ctx->html_policy = production_policy({service_, ws, service_, service_, service_, service_}, assets.script_hashes);
    app_ = new shell::GtkApp(std::move(*ctx), handlers, std::move(states));
    // Read back from the app because the context was moved into it. The identifier then names the
    // sealed directory, the device key and the credentials alike.
    const std::string& id = app_->context().identifier;
    const auto credentials = platform::make_secret_service_backend();
    // Both stores are registered before the window exists, so they are in place when the page
    // starts to run.
    app_->states().manage(std::make_shared<SealedStore>(sealed_dir(id), DeviceKey(id, credentials)));
    app_->states().manage(std::make_shared<CredentialStore>(id, credentials));
    shell::WindowOptions o;
    o.label = "main";
    o.path = "/index.html";
    o.title = "Morvalen orgs";
    // Size, missing decorations and the position at 0,0 match the 1280x860+0+0 crop in shoot_both;
    // change them together or the shots cut the page.
    o.width = 1280;
    o.height = 860;
    o.center = false;
    o.decorations = false;
    // Tells the page which service to talk to, through a global set by the window's init script.
    o.init_script = "window.__e2eService = " + js(service_) + ";";
    window_ = app_->create_window(o);
    ASSERT_NE(window_, nullptr);
    window_->set_position(0, 0);
    ASSERT_TRUE(wait_for("return window.__shell?.ready() === true")) << "the page never loaded";
    // Milliseconds since the epoch go into the mail domain, so repeated runs against one service
    // register different addresses.
    stamp_ = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    ana_ = "ana.garcia@" + stamp_ + ".example.com";
    ASSERT_EQ(run("try { return await window.__shell.signUp(" + js(ana_) + ", " + js(kPassword) + "); } catch (e) { return 'error: ' + e.message; }"), "unlocked");
    // Keeps the automatic lock away during waits that can last many minutes.
    run("window.__shell.setPrefs({ autoLock: '24h' }); return 'ok';");
    ASSERT_EQ(attempt("await window.__shell.setupPasswords(" + js(kSpacePassword) + ", " + js(kPassword) + ");"), "ok");
    peers_.start(env("MORVALEN_TEST_WEB"), service_);
  }

  static void TearDownTestSuite() { peers_.stop(); }

  // Evaluates the body in the page as an async function's body, so it may use await and must
  // return its result, and turns the main loop until the callback comes. Results arrive as text: a
  // boolean true reads "true" and a string comes without quotes. After 120 s without an answer it
  // fails and gives "no answer". The failure message cuts the body at 300 characters, since some
  // bodies carry a whole library or CSV.
  static std::string run(const std::string& body) {
    std::optional<std::string> result;
    bool done = false;
    app_->evaluate("main", body, [&](std::optional<std::string> r) {
      result = std::move(r);
      done = true;
    });
    EXPECT_TRUE(app_->iterate_until([&] { return done; }, 120000)) << body.substr(0, 300);
    return result.value_or("no answer");
  }

  // The body run to its end: "ok", or what it threw.
  static std::string attempt(const std::string& body) {
    // The last statement of the body needs its semicolon, because a return is appended on the same
    // line. A thrown error with code "x" and message "y" gives "error: x: y"; without a code it
    // gives "error: y".
    return run("try { " + body + " return 'ok'; } catch (e) { return 'error: ' + (e && e.code ? e.code + ': ' : '') + (e && e.message); }");
  }

  // Polls the body about every 100 ms until it returns exactly true. The body can run many times,
  // so one with side effects must act just when it is about to return true. The deadline is
  // checked between runs, so a slow evaluation can overrun it.
  static bool wait_for(const std::string& body, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (run(body) == "true") return true;
      pump(100);
    }
    return false;
  }

  // The condition never holds, so the loop turns for the full time; unlike a sleep, this lets the
  // page go on rendering and answering.
  static void pump(int ms) {
    app_->iterate_until([] { return false; }, ms);
  }

  // Sends a command to the peers with the app's main loop as the pump, for up to ten minutes,
  // since the window must stay alive while another device works.
  static Json peer(Json command) {
    return peers_.call(command, [](const std::function<bool()>& done) { app_->iterate_until(done, 600000); });
  }

  // Matches textContent, which joins the text of neighbouring elements and includes hidden ones;
  // the wording must match to the letter.
  static bool shows(const std::string& text, int seconds = 30) {
    return wait_for("return document.body.textContent.includes(" + js(text) + ")", seconds);
  }

  // Takes a route with or without its leading #. Setting the hash it already has fires no
  // hashchange, which is why tests pass through another route first when a page must be entered
  // anew.
  static void go(std::string hash) {
    if (hash.rfind('#', 0) != 0) hash = "#" + hash;
    run("location.hash = " + js(hash) + "; return 'ok';");
    ASSERT_TRUE(wait_for("return location.hash === " + js(hash))) << hash;
    pump(300);
  }

  // Clicks the button whose accessible name (its label, else its text) matches `pattern` (a regular
  // expression), inside `scope` (a selector) when given.
  static std::string press(const std::string& pattern, const std::string& scope = "body") {
    // Takes the first match in document order and gives "ok", "missing" (also when the scope is
    // absent) or "disabled". The expression is searched for anywhere in the name, so callers
    // anchor it with ^ and $ where a longer name could match too.
    return run("const root = document.querySelector(" + js(scope) + "); const re = new RegExp(" + js(pattern) +
               "); const b = root && [...root.querySelectorAll('button, [role=option], a')].find(e => re.test((e.getAttribute('aria-label') ?? e.textContent).trim()));"
               " if (!b) return 'missing'; if (b.disabled) return 'disabled'; b.click(); return 'ok';");
  }

  // Tries again every 200 ms while the button is missing or disabled. It records the failure
  // itself, and the returned false lets ASSERT_TRUE end the test.
  static bool press_when_ready(const std::string& pattern, const std::string& scope = "body", int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (press(pattern, scope) == "ok") return true;
      pump(200);
    }
    ADD_FAILURE() << "no button " << pattern << " to press";
    return false;
  }

  // Opens the kit's select whose label is `label`.
  static bool open_select(const std::string& label, int seconds = 60) {
    // Clicks just when the list is closed, as a click on an open one would shut it. It returns
    // right after the click; the options are then awaited by press_when_ready, which also matches
    // role=option.
    return wait_for("const l = [...document.querySelectorAll('.mv-field__label')].find(x => x.textContent.trim() === " + js(label) +
                        "); const b = l?.parentElement?.querySelector('.mv-select__button'); if (!b || b.disabled) return false;"
                        " if (b.getAttribute('aria-expanded') !== 'true') b.click(); return true;",
                    seconds);
  }

  // Sets a field's value the way typing does, so the page's state follows.
  static std::string fill(const std::string& label, const std::string& value) {
    // Calls the prototype's own value setter, because a UI framework may shadow `value` on the
    // element and miss a plain assignment. The field is found by its label's `for`, and it must be
    // an input element: the setter throws on a textarea.
    return run("const l = [...document.querySelectorAll('label')].find(x => x.textContent.trim() === " + js(label) +
               "); const i = l && document.getElementById(l.htmlFor); if (!i) return 'missing';"
               " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " + js(value) +
               "); i.dispatchEvent(new Event('input', { bubbles: true })); return 'ok';");
  }

  // A file given to the page's file field, as the chooser gives it.
  static std::string choose_file(const std::string& name, const std::string& text) {
    // A script cannot point a file input at a path, so the file is built in memory and handed over
    // through a DataTransfer's file list. The change event has to be sent by hand, as assigning
    // `files` fires none.
    return run("const i = document.querySelector('input[type=file]'); if (!i) return 'missing'; const t = new DataTransfer();"
               " t.items.add(new File([" + js(text) + "], " + js(name) + ", { type: 'text/csv' })); i.files = t.files;"
               " i.dispatchEvent(new Event('change', { bubbles: true })); return 'ok';");
  }

  // Serious and critical findings of axe on the page as it is, each theme; a finding counts when a
  // second run, once the page's animations are over, finds it again.
  static void expect_accessible(const std::string& label) {
    // Route changes keep the page's globals, so axe is injected on the first call and found again
    // on later ones.
    if (run("return typeof window.axe") != "object") {
      std::ifstream f(env("MORVALEN_TEST_WEB") + "/node_modules/axe-core/axe.min.js");
      std::stringstream source;
      source << f.rdbuf();
      ASSERT_FALSE(source.str().empty()) << "axe-core is not installed";
      // The line break before the semicolon ends a line comment that the source might finish with.
      run(source.str() + "\n; return 'ok';");
      ASSERT_EQ(run("return typeof window.axe"), "object");
    }
    // Endless animations are left out because their `finished` promise never resolves, and a
    // cancelled one rejects, hence the catch. The result is a JSON list, so no findings reads
    // "[]".
    const std::string check =
        "await Promise.all(document.getAnimations().filter(a => a.effect?.getTiming().iterations !== Infinity).map(a => a.finished.catch(() => undefined)));"
        " const r = await window.axe.run(document, { resultTypes: ['violations'] });"
        " return JSON.stringify(r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical').map(v => v.id + ': ' + v.nodes.map(n => n.target.join(' ')).join(', ')));";
    // The page is left in the dark theme afterwards; shoot_both, called next in the tests, sets it
    // back to the system's.
    for (const std::string theme : {"light", "dark"}) {
      set_theme(theme);
      std::string found = run(check);
      if (found != "[]") found = run(check);
      EXPECT_EQ(found, "[]") << label << " (" << theme << ")";
    }
  }

  static void set_theme(const std::string& theme) {
    run("window.__shell.setPrefs({ theme: '" + theme + "' }); return 'ok';");
    // The preference reaches the document a moment later, so the check or the shot waits for the
    // attribute.
    ASSERT_TRUE(wait_for("return document.documentElement.getAttribute('data-theme') === '" + theme + "'"));
  }

  static void shoot_both(const std::string& name) {
    const std::string dir = env("MORVALEN_ARTIFACTS").empty() ? "/tmp" : env("MORVALEN_ARTIFACTS");
    for (const std::string theme : {"light", "dark"}) {
      set_theme(theme);
      // The second animation frame starts after the first has been produced, so the new theme has
      // had a frame to render before the shot.
      run("await document.fonts.ready; await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 'ok';");
      pump(400);
      // Shoots the X root window with ImageMagick's import, so the picture is what the display
      // shows. The name "console-revoke" in dark gives orgs-webkit-console-revoke-dark.png. The
      // directory sits in single quotes and must not contain one.
      const std::string cmd = "mkdir -p '" + dir + "' && import -window root -crop 1280x860+0+0 +repage '" + dir + "/orgs-webkit-" + name + "-" + theme + ".png' 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    run("window.__shell.setPrefs({ theme: 'system' }); return 'ok';");
  }

  // Steers the local service from outside the page. With -f an HTTP error becomes a non-zero exit
  // and fails the assertion. The JSON goes to the shell in single quotes, so it must hold none.
  static void control(const std::string& path, const Json& body) {
    const std::string cmd = "curl -sf -o /dev/null -X POST -H 'content-type: application/json' --data '" + body.dump() + "' '" + service_ + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // The longest gap between the page's 10 ms ticks from the press of the focused button until `done`
  // holds: how long the page's thread was held at most.
  static long longest_stall(const std::string& button, const std::string& done, int seconds) {
    EXPECT_TRUE(wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === " + js(button) + " && !b.disabled)", 120)) << button;
    pump(1500);  // the preview's rows come in over a few frames
    // A quiet page ticks about every 10 ms; a task that holds the thread for 400 ms shows up as
    // one gap of roughly 400. A gap is noted as start+length counted from t0, so "1200+400" began
    // 1.2 s in. The button gets the focus so that the Return key below presses it.
    run("window.__stall = 0; window.__gaps = []; const t0 = performance.now(); let last = t0; window.__ticks = setInterval(() => { const t = performance.now();"
        " window.__stall = Math.max(window.__stall, t - last); if (t - last > 100) window.__gaps.push(Math.round(last - t0) + '+' + Math.round(t - last)); last = t; }, 10);"
        " [...document.querySelectorAll('button')].find(b => b.textContent === " + js(button) + ").focus(); return 'ok';");
    keys("key --clearmodifiers Return");
    EXPECT_TRUE(wait_for(done, seconds)) << done;
    std::cout << "gaps over 100 ms (start+length): " << run("return window.__gaps.join(' ')") << std::endl;
    // Stops the ticks and reads the maximum in whole milliseconds; the ordinary 10 ms interval is
    // part of it.
    return std::stol(run("clearInterval(window.__ticks); return String(Math.round(window.__stall));"));
  }

  // Sends real key events with xdotool from another thread, so the main loop can take them in
  // meanwhile. `args` is copied into the task and goes to a shell unquoted.
  static void keys(const std::string& args) {
    auto sent = std::async(std::launch::async, [args] { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()); });
    app_->iterate_until([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
    EXPECT_EQ(sent.get(), 0) << args;
    pump(150);
  }

  static Json member(const std::string& name) { return peer({{"op", "me"}, {"name", name}}); }

  // Keeps the four identity fields out of the peer's answer. The JSON text doubles as a JavaScript
  // object literal, so callers paste it into a script without js().
  static std::string identity_of(const Json& me) {
    return Json{{"userId", me["userId"]}, {"identityVersion", me["identityVersion"]}, {"pkX25519", me["pkX25519"]}, {"pkEd25519", me["pkEd25519"]}}.dump();
  }

  // A new account of its own with its passwords space set up; its e-mail address.
  static std::string person(const std::string& name, const std::string& local) {
    // The tests later look people up by a name that follows this local part: "bea.lopez" is sought
    // as "Bea Lopez".
    const std::string email = local + "@" + stamp_ + ".example.com";
    peer({{"op", "register"}, {"name", name}, {"email", email}, {"password", kPassword}});
    // The peer's fields are the space password in `password` and the account password in
    // `newPassword`, the same order as the window's own setupPasswords call.
    peer({{"op", "setupPasswords"}, {"name", name}, {"password", kSpacePassword}, {"newPassword", kPassword}});
    return email;
  }

  static inline shell::GtkApp* app_ = nullptr;
  static inline std::shared_ptr<shell::Window> window_;
  static inline std::string service_;
  static inline std::string stamp_;
  static inline std::string ana_;
  static inline Peers peers_;
  // The team and its two vaults are made by the first test and used by the second, which stops at
  // once when team_ is empty.
  static inline std::string team_;
  static inline std::string team_codes_;
  static inline std::string team_passwords_;
};

TEST_F(OrgsWindowTest, APasswordImportIntoATeamVaultSaysNewFoldersArePrivateAndNamesTheRowsLeftOut) {
  // The codes vault made next bears the team's own name, so in the revocation test that name in a
  // key-change line means the vault.
  team_ = run("return await window.__shell.team.create('Panadería La Espiga')");
  team_codes_ = run("return await window.__shell.team.createVault(" + js(team_) + ", 'Panadería La Espiga')");
  team_passwords_ = run("return await window.__shell.addTeamPasswordsVault(" + js(team_) + ", 'Accesos del cliente', true)");
  ASSERT_EQ(team_passwords_.find("error"), std::string::npos) << team_passwords_;

  go("#/herramientas");
  go("#/herramientas/importar-exportar/contrasenas");
  ASSERT_TRUE(shows("Importar contraseñas"));
  // The click and the true result come in the same run, so the select is opened once, when it
  // first exists.
  ASSERT_TRUE(wait_for("const b = document.querySelector('.mv-select__button'); b?.click(); return !!b"));
  ASSERT_TRUE(press_when_ready("^Accesos del cliente", ".mv-select__pop"));
  // A root login, a record whose quotes do not close where they should, two logins in a new group.
  const std::string csv =
      "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
      ",,login,Portal del cliente,,,0,https://portal.example,ana,clave-1,\n"
      ",,login,Correo,,,0,https://correo.example,ana,\"clave \"2\",\n"
      "Bancos,,login,Banorte,,,0,https://banorte.example,ana,clave-3,\n"
      "Bancos,,login,BBVA,,,0,https://bbva.example,ana,clave-4,\n";
  // Rows are counted with the header as 1, so the broken record is row 3 and "Portal del cliente"
  // is row 2. Four records less the unreadable one leave the 3 on the button; the refusal set up
  // below takes row 2, and 2 are imported.
  ASSERT_EQ(choose_file("bitwarden.csv", csv), "ok");
  ASSERT_TRUE(shows("Fila 3: no se puede leer")) << run("return document.querySelector('main')?.textContent.slice(0, 500)");
  EXPECT_TRUE(shows("Las carpetas nuevas serán privadas: las verán tú y los administradores."));
  expect_accessible("the password import's preview");
  shoot_both("password-import-preview");

  // The service refuses the vault's next write for room.
  control("/__control/vaults/" + team_passwords_ + "/reject", {{"status", "limit_reached"}, {"times", 1}});
  ASSERT_TRUE(press_when_ready("^Importar 3 contraseñas$"));
  ASSERT_TRUE(shows("Importamos 2 contraseñas", 120)) << run("return document.querySelector('main')?.textContent.slice(0, 500)");
  EXPECT_TRUE(shows("Fila 2: la bóveda llegó a su límite de elementos"));
  expect_accessible("the password import's result");
  shoot_both("password-import-result");
}

TEST_F(OrgsWindowTest, RevokingAMemberCountsTheTeamsPasswordsVaultAndChangesItsKey) {
  ASSERT_FALSE(team_.empty()) << "no team from the test before";
  const std::string bea = person("bea", "bea.lopez");
  ASSERT_EQ(attempt("await window.__shell.team.invite(" + js(team_) + ", " + js(bea) + ", 'member');"), "ok");
  peer({{"op", "accept"}, {"name", "bea"}, {"orgId", team_}});
  // Bea's identity is read from her own device after she accepts; confirm and grant both take it
  // as their argument.
  const Json me = member("bea");
  const std::string id = identity_of(me);
  // This gives Bea the first of her two vaults, the codes one; the passwords vault comes next
  // through the page. Together they make the "2 bóvedas" of the question and the "2 de 2" of the
  // progress.
  ASSERT_EQ(attempt("await window.__shell.team.confirm(" + js(team_) + ", " + id + "); await window.__shell.team.grant(" + js(team_codes_) + ", " + id + ", 'manager');"), "ok");

  // The team's passwords vault, given from its shared page.
  go("/contrasenas/compartidas/equipo/" + team_ + "?boveda=" + team_passwords_);
  ASSERT_TRUE(open_select("Dar acceso a"));
  ASSERT_TRUE(press_when_ready("^Bea Lopez"));
  ASSERT_TRUE(press_when_ready("^Dar acceso$"));
  ASSERT_TRUE(shows("Bea Lopez ya tiene acceso", 60));

  go("/console/" + team_ + "/miembros/" + me["userId"].get<std::string>() + "/revocar");
  ASSERT_TRUE(shows("Pierde el acceso de inmediato a 2 bóvedas. Después tu navegador cambiará la llave de cada bóveda.", 60));
  expect_accessible("the revocation's question");
  shoot_both("console-revoke-ask");
  // The scope keeps the press inside the dialog, whatever buttons of the same name the page behind
  // it has.
  ASSERT_TRUE(press_when_ready("^Revocar acceso$", "[role=alertdialog]"));
  EXPECT_TRUE(shows("Nueva llave para «Panadería La Espiga» · Re-cifrado", 120));
  EXPECT_TRUE(shows("Nueva llave para «Accesos del cliente» · Re-cifrado", 120));
  EXPECT_TRUE(shows("2 de 2", 60));
  expect_accessible("the revocation page");
  shoot_both("console-revoke");
}

// Before the family's pages, which end signed in as someone else; the entries it leaves are Ana's own.
TEST_F(OrgsWindowTest, ImportingThousandsOfRowsAndCodesKeepsThePageAnswering) {
  // The number is also written out in the button and heading texts below, so changing it means
  // changing those strings too.
  const int n = 3000;
  std::string csv = "name,url,username,password,note\n";
  // The index goes into name, site, user and password, so no two rows describe the same login.
  for (int i = 0; i < n; ++i) csv += "Cuenta " + std::to_string(i) + ",https://sitio" + std::to_string(i) + ".example/entrar,persona" + std::to_string(i) + "@example.com,clave-" + std::to_string(i) + ",\n";
  go("#/herramientas");
  go("#/herramientas/importar-exportar/contrasenas");
  ASSERT_TRUE(shows("Importar contraseñas"));
  ASSERT_EQ(choose_file("Chrome Passwords.csv", csv), "ok");
  const long passwords = longest_stall("Importar 3000 contraseñas", "return document.querySelector('[role=\"status\"] h2')?.textContent === 'Importamos 3000 contraseñas'", 600);
  std::cout << "the page's longest stall committing " << n << " logins: " << passwords << " ms" << std::endl;
  RecordProperty("password_import_stall_ms", static_cast<int>(passwords));

  // Counted beforehand so that the final check is on the increase, whatever codes the account
  // already holds.
  const int before = std::stoi(run("return String(window.__shell.codeCount())"));
  // The alphabet has 32 signs and 256 is a multiple of 32, so b & 31 picks them evenly: byte 37
  // gives index 5, "F". Thirty-two signs of 5 bits make a 160-bit secret. The spread into a plain
  // array matters, as map on a Uint8Array would force the letters back into numbers.
  ASSERT_EQ(attempt("const abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'; const lines = [];"
                    " for (let i = 0; i < " + std::to_string(n) + "; i++) { const s = [...crypto.getRandomValues(new Uint8Array(32))].map(b => abc[b & 31]).join('');"
                    " lines.push(`otpauth://totp/Lote${i}:ana${i}?secret=${s}&issuer=Lote${i}`); }"
                    " window.__shell.handOver('morvalen', 'codigos.txt', lines.join('\\n') + '\\n', 0); location.hash = '#/codigos/importar/archivo/morvalen';"),
            "ok");
  // The condition also asks for no pending sync and no pending writes, so the measured stretch
  // includes sending the codes as well as storing them.
  const long codes = longest_stall("Importar 3000 códigos",
                                   "return [...document.querySelectorAll('h1, h2')].some(h => h.textContent === 'Importamos 3000 códigos') && window.__shell.syncPending() === 0"
                                   " && (await window.__shell.pendingWrites()) === 0", 600);
  std::cout << "the page's longest stall importing " << n << " codes until sent: " << codes << " ms" << std::endl;
  RecordProperty("codes_import_stall_ms", static_cast<int>(codes));
  EXPECT_TRUE(wait_for("return window.__shell.codeCount() === " + std::to_string(before + n), 120));
}

TEST_F(OrgsWindowTest, AFamilyVaultLeftOnTheOldKeyIsChangedFromItsPageAndAMemberWhoseKeysMovedWaits) {
  const std::string bea = person("bea2", "bea.ruiz");
  const std::string carla = person("carla", "carla.mora");
  go("/familia/crear");
  ASSERT_EQ(fill("Nombre de la familia", "Los García"), "ok");
  ASSERT_TRUE(press_when_ready("^Crear familia$"));
  // Creating the family ends on its members page, where the invitations are sent.
  ASSERT_TRUE(wait_for("return location.hash === '#/familia/miembros'", 60));
  for (const auto& email : {bea, carla}) {
    // fill() does not wait, so the field's presence is awaited before each address is typed.
    ASSERT_TRUE(wait_for("return [...document.querySelectorAll('label')].some(l => l.textContent.trim() === 'Correo')"));
    ASSERT_EQ(fill("Correo", email), "ok");
    ASSERT_TRUE(press_when_ready("^Enviar invitación$"));
    ASSERT_TRUE(shows("Invitación enviada a " + email));
  }
  const std::string family = run("return (await window.__shell.team.orgs()).find(o => o.kind === 'family').orgId");
  for (const std::string name : {"bea2", "carla"}) peer({{"op", "accept"}, {"name", name}, {"orgId", family}});
  for (const std::string who : {"Bea Ruiz", "Carla Mora"}) {
    // The detour makes the members page open anew; on the first round the hash already is that
    // page's, and setting it again would do nothing.
    go("/familia");
    go("/familia/miembros");
    ASSERT_TRUE(press_when_ready("^Verificar a " + who + " para darle acceso$", "main", 60));
    // Confirms that the compared security numbers are equal, after which the person gets access to
    // the family vault.
    ASSERT_TRUE(press_when_ready("^Sí, son iguales$"));
    ASSERT_TRUE(shows(who + " ya tiene acceso a la bóveda familiar", 60));
  }

  // The family's passwords vault, given to Carla, who is then taken out with no page to change the key.
  go("/contrasenas/compartidas/familia/" + family);
  ASSERT_TRUE(shows("Bóvedas de contraseñas de tu familia.", 60));
  ASSERT_EQ(fill("Nombre", "Streaming de la casa"), "ok");
  ASSERT_TRUE(press_when_ready("^Crear bóveda$"));
  ASSERT_TRUE(wait_for("return [...document.querySelectorAll('h1, h2')].some(h => h.textContent === 'Streaming de la casa')", 60));
  // Puts a login in the vault, so the later key change has an entry to deal with.
  ASSERT_EQ(attempt("await window.__shell.addOrgLogin(" + js(family) + ", 'Netflix');"), "ok");
  ASSERT_TRUE(open_select("Dar acceso a"));
  ASSERT_TRUE(press_when_ready("^Carla Mora"));
  ASSERT_TRUE(press_when_ready("^Dar acceso$"));
  ASSERT_TRUE(shows("Carla Mora ya tiene acceso", 60));
  const Json carla_me = member("carla");
  // Removes Carla by a direct call from the window's account, which leaves the vault on the key
  // she held and brings up the notice awaited below.
  ASSERT_EQ(attempt("await window.__shell.team.removeFromFamily(" + js(family) + ", " + js(carla_me["userId"].get<std::string>()) + ");"), "ok");
  go("/familia");
  go("/contrasenas/compartidas/familia/" + family);
  ASSERT_TRUE(shows("Falta cambiar la llave de esta bóveda.", 60));
  expect_accessible("the shared passwords page, a key change missing");
  shoot_both("shared-passwords-change-key");
  ASSERT_TRUE(press_when_ready("^Cambiar llave$"));
  ASSERT_TRUE(shows("Llave nueva lista", 120));
  // Waits for the notice to go away, so the condition is true once the text is absent.
  EXPECT_TRUE(wait_for("return !document.body.textContent.includes('Falta cambiar la llave de esta bóveda.')", 60));

  // Bea recovers her account with trusted contacts: new keys, which the organiser has not compared yet.
  const std::string fresh = "otra frase larga para volver a entrar";
  peer({{"op", "recoverWithContacts"}, {"name", "bea2"}, {"email", bea}, {"password", kPassword}, {"newPassword", fresh}});
  // The window changes hands here: Ana signs out and Bea signs in with the password her recovery
  // set. The suite has no way back to Ana, so tests that need her must come before this one.
  ASSERT_EQ(attempt("await window.__shell.signOut();"), "ok");
  ASSERT_EQ(run("return await window.__shell.signInCode(" + js(bea) + ", " + js(fresh) + ")"), "signed_in");
  go("/familia");
  // Bea was verified earlier in this test, but with the keys she had before the recovery, so her
  // family page now shows the waiting state.
  ASSERT_TRUE(wait_for("return [...document.querySelectorAll('h1, h2')].some(h => h.textContent === 'Ya casi.')", 60));
  EXPECT_TRUE(shows("Tu organizador debe verificarte comparando su número de seguridad contigo."));
  expect_accessible("the family page of a member whose keys moved");
  shoot_both("family-member-changed");
}

}  // namespace
}  // namespace morvalen

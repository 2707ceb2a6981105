// The codes pages in the real web view over the real stores and clipboard, against the local
// account service: codes added through the service listed with the codes oathtool computes, a copy
// read back with xclip and cleared after the (shortened) delay unless something else was copied,
// a QR shown in another X window captured into the list, and screenshots in both themes (of the
// settings and tools pages too).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "capture/shown_code.hpp"
#include "context/policy.hpp"
#include "integration/test_display.hpp"
#include "platform/credential_backend.hpp"
#include "secrets/credential_store.hpp"
#include "secrets/data_dir.hpp"
#include "secrets/sealed_store.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace morvalen {
// Drives one app window, signed in to one new account, through cases that run in order and share
// what earlier ones left; code counts are therefore compared with a count read inside the case.
// Script goes into the page through `run` and `in_window`, native commands through `call`, and
// real key presses and mouse moves through `keys`. Outside programs that need an answer from the
// window run on another thread while this one turns the GTK loop, because the loop serves the
// page, the input and the clipboard. oathtool, xclip and a Python script give results that do not
// depend on the app's own code.
AssetTable app_frame_assets();  // generated from the shell page

namespace {

using Json = shell::Json;

// Signs the account up and is later typed through a shell command between single quotes, so it
// must not contain a single quote.
constexpr const char* kPassword = "correct horse battery staple";
// The page gets this delay from the init script. The tests wait 1500 ms longer, 3 s in all, before
// they read the clipboard again.
constexpr int kClearMs = 1500;

// An unset variable reads as empty text, because a std::string must not be built from a null
// pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs the command in a shell and returns what it printed, without the line ends at the end. The
// exit status is dropped, so a command that failed and one that printed nothing both give empty
// text. It blocks its thread until the command ends.
std::string output_of(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}


// Takes the place of the page as the receiver of a command's answer. The optional stays empty
// until `deliver` runs, and that is what `call` waits on.
class RecordingResponder final : public shell::Responder {
 public:
  std::optional<std::pair<bool, Json>> answer;

 protected:
  void deliver(bool ok, Json payload) override { answer = {ok, std::move(payload)}; }
};

// The members are static because googletest makes a new fixture object for each case, while the
// app, the window and the account have to outlive them.
class CodesWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    {
      const std::string display_error = testing::open_test_display();
      ASSERT_TRUE(display_error.empty()) << display_error;
    }
    service_ = env("MORVALEN_TEST_SERVICE");
    ASSERT_FALSE(service_.empty()) << "run by app_frame_test.sh";
    auto handlers = app_handlers();
    // The app's setup handler is emptied, so the stores and the window come from the lines below.
    handlers.setup = {};
    auto states = std::make_unique<shell::StateRegistry>();
    manage_initial_states(*states);
    const AssetTable assets = app_frame_assets();
    auto ctx = build_app_context(assets);
    const std::string ws = "ws" + service_.substr(4);
    ctx->html_policy = production_policy({service_, ws, service_, service_, service_, service_}, assets.script_hashes);
    app_ = new shell::GtkApp(std::move(*ctx), handlers, std::move(states));
    const std::string& id = app_->context().identifier;
    const auto credentials = platform::make_secret_service_backend();
    // Registered before `create_window`, so that both stores are in place when the page's first
    // script runs. They share the identifier and the credential backend.
    app_->states().manage(std::make_shared<SealedStore>(sealed_dir(id), DeviceKey(id, credentials)));
    app_->states().manage(std::make_shared<CredentialStore>(id, credentials));
    shell::WindowOptions o;
    o.label = "main";
    o.path = "/index.html";
    o.title = "Morvalen codes";
    o.width = 1280;
    o.height = 800;
    o.center = false;
    o.decorations = false;
    // The clipboard is cleared after a short delay here, so the test need not wait 30 s.
    o.init_script = "window.__e2eService = " + std::string(Json(service_).dump()) + "; window.__e2eClipboardClearMs = " +
                    std::to_string(kClearMs) + ";";
    window_ = app_->create_window(o);
    ASSERT_NE(window_, nullptr);
    // The screenshots and the capture case work in screen coordinates, so the window goes to the
    // corner of the screen.
    window_->set_position(0, 0);
    ASSERT_TRUE(wait_for("return window.__shell?.ready() === true")) << "the page never loaded";
    // The time in the address makes it a new account on each run, even when the service still
    // holds accounts from earlier ones. An exception comes back as text, so the assertion below
    // prints the reason.
    const std::string signed_up = run("try { return await window.__shell.signUp('codes-' + Date.now() + '@example.com', " +
                                      std::string(Json(kPassword).dump()) + "); } catch (e) { return 'error: ' + e.message; }");
    ASSERT_EQ(signed_up, "unlocked");
    // Keeps idle time during the long walks through the pages from locking the account; the case
    // that needs the lock presses Ctrl+L itself.
    run("window.__shell.setPrefs({ autoLock: '24h' }); return 'ok';");
  }

  static std::string run(const std::string& body) { return in_window("main", body); }

  // The callback runs inside `iterate_until`, on this thread, so plain locals are enough to carry
  // the result. After 60 s without an answer the test fails and the caller gets "no answer", which
  // no caller takes for success.
  static std::string in_window(const std::string& label, const std::string& body) {
    std::optional<std::string> result;
    bool done = false;
    app_->evaluate(label, body, [&](std::optional<std::string> r) {
      result = std::move(r);
      done = true;
    });
    EXPECT_TRUE(app_->iterate_until([&] { return done; }, 60000)) << body;
    return result.value_or("no answer");
  }

  // Any result other than the text "true" means another try, including an error or a missing
  // answer. With 50 ms between tries, 60 tries are about 3 s, the default 300 about 15 s and 600
  // about 30 s, plus the time of the evaluations.
  static bool wait_in(const std::string& label, const std::string& body, int tries = 300) {
    for (int i = 0; i < tries; ++i) {
      if (in_window(label, body) == "true") return true;
      pump(50);
    }
    return false;
  }

  static bool wait_for(const std::string& body, int tries = 300) { return wait_in("main", body, tries); }

  // Lets the given time pass with the loop running, so that timers, redraws and clipboard requests
  // go on; the condition stays false, so only the time limit ends it.
  static void pump(int ms) {
    app_->iterate_until([] { return false; }, ms);
  }

  // Read on another thread while this one keeps serving the selection: the owner may be us.
  static std::string clipboard() {
    // `timeout` ends xclip after 5 s, well inside the 10 s the loop below allows, so `get` does
    // not block for long. A clipboard without an owner makes xclip fail, and that reads as empty
    // text.
    auto read = std::async(std::launch::async, [] { return output_of("timeout 5 xclip -o -selection clipboard 2>/dev/null"); });
    app_->iterate_until([&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000);
    return read.get();
  }

  // Enters a command on the native side in the name of the given window, without going through its
  // page. Without an answer in 10 s the test fails and the pair is false with the text "no
  // answer".
  static std::pair<bool, Json> call(const std::string& window, const std::string& command, Json args = Json::object()) {
    auto responder = std::make_shared<RecordingResponder>();
    app_->enter(shell::Invocation{command, std::move(args), window, responder});
    EXPECT_TRUE(app_->iterate_until([&] { return responder->answer.has_value(); }, 10000)) << command;
    return responder->answer.value_or(std::make_pair(false, Json("no answer")));
  }

  // The URI goes into the script as a JSON string, which is also a valid script literal. A failed
  // ASSERT leaves only this helper; the case that called it goes on.
  static void add(const std::string& uri) {
    const std::string r = run("try { await window.__shell.addCode(" + std::string(Json(uri).dump()) +
                              "); return 'ok'; } catch (e) { return 'error: ' + e.message; }");
    ASSERT_EQ(r, "ok") << uri;
  }

  // Gives an expression, not a statement, so callers can put it after `return !!(` or `const a =`.
  // The card is found by the label of its open button. The name goes into the selector unescaped,
  // so use names without quotes.
  static std::string card_js(const std::string& name) {
    return "[...document.querySelectorAll('article.mv-otp')].find(a => a.querySelector('button[aria-label=\"Abrir " + name + "\"]'))";
  }

  // Spaces that group the digits are removed, so "123 456" becomes "123456" and can be compared
  // with oathtool's output. Without a card the result is "none", which matches no code.
  static std::string shown_code(const std::string& name) {
    return run("const a = " + card_js(name) + "; return a ? a.querySelector('[data-code]').getAttribute('data-code').replace(/\\s+/g, '') : 'none';");
  }

  // Sends the click by script, so it works without the pointer or the focus; a selector that finds
  // nothing fails the check with "missing".
  static void click(const std::string& selector) {
    ASSERT_EQ(run("const b = document.querySelector(" + std::string(Json(selector).dump()) + "); if (!b) return 'missing'; b.click(); return 'ok';"), "ok")
        << selector;
  }

  // Reads the card and the page's clock together, off a period boundary.
  static void expect_oathtools_code(const std::string& name, const std::string& args, const std::string& key) {
    // The code counts only if the page's clock shows the same second before and after it is read.
    // With a 30 s period second 59 lies in step 1 and second 60 in step 2, so a reading across
    // that edge could pair a code with the wrong step. The 50 ms pause lets the page redraw first;
    // after five tries the last reading is compared as it is.
    std::string shown;
    long second = 0;
    for (int i = 0; i < 5; ++i) {
      second = std::stol(run("return String(Math.floor(Date.now() / 1000))"));
      pump(50);
      shown = shown_code(name);
      if (std::stol(run("return String(Math.floor(Date.now() / 1000))")) == second) break;
    }
    EXPECT_EQ(shown, output_of("oathtool " + args + " --now=@" + std::to_string(second) + " -b " + key)) << name;
  }

  // Keys pressed on the X server's keyboard, as the user would; the loop keeps serving the window meanwhile.
  static void keys(const std::string& args) {
    // xdotool's `--sync` options wait for the window or pointer to change, and the GTK loop on
    // this thread has to take part in that, so a blocking call here could hang.
    auto sent = std::async(std::launch::async, [args] { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()); });
    app_->iterate_until([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
    EXPECT_EQ(sent.get(), 0) << args;
    // xdotool returns once the keys are sent; the pause gives the page time to handle them before
    // the next script looks.
    pump(150);
  }

  // Tab (or Shift+Tab) until the control with this text or label has the focus.
  static bool tab_to(const std::string& text, const std::string& key = "Tab") {
    // As a JSON string the text is already quoted for the script. The check runs before each
    // press, so a control that has the focus at the start needs none, and once more after the
    // twentieth press.
    const std::string q(Json(text).dump());
    const std::string check = "const a = document.activeElement; return !!a && (a.textContent.trim() === " + q + " || a.getAttribute('aria-label') === " + q + ")";
    for (int i = 0; i < 20; ++i) {
      if (run(check) == "true") return true;
      keys("key --clearmodifiers " + key);
    }
    return run(check) == "true";
  }

  // Focuses the control and presses the key until `done` holds: a reload may draw the control anew meanwhile.
  static bool press_until(const std::string& element_js, const std::string& key, const std::string& done) {
    // The element's expression is evaluated anew in each round, so a control that was redrawn is
    // found again. A round waits about 3 s before the key is sent a second time, so `key` should
    // be one that does no harm when repeated.
    for (int i = 0; i < 3; ++i) {
      run("const e = " + element_js + "; e?.focus(); return 'ok';");
      keys("key --clearmodifiers " + key);
      if (wait_for(done, 60)) return true;
    }
    return false;
  }

  // In the open menu: Down until the item has the focus.
  static bool menu_to(const std::string& item) {
    // Both the role and the text must fit, so a button outside the menu with the same words does
    // not count. Down is pressed at most eight times; a failure then records what has the focus
    // and how many menus are open.
    const std::string check = "const a = document.activeElement; return a?.getAttribute('role') === 'menuitem' && a.textContent.includes(" + std::string(Json(item).dump()) + ")";
    for (int i = 0; i < 8; ++i) {
      if (run(check) == "true") return true;
      keys("key --clearmodifiers Down");
    }
    if (run(check) == "true") return true;
    ADD_FAILURE() << "the focus is on " << run("return (document.activeElement?.outerHTML ?? 'nothing').slice(0, 300) + ' | menus: ' + document.querySelectorAll('[role=menu]').length");
    return false;
  }

  // `textContent` also holds text that styles hide, so this shows that the words are in the page,
  // not that they can be seen. Words left over from an earlier step pass at once.
  static bool shows(const std::string& text) {
    return wait_for("return document.body.textContent.includes(" + std::string(Json(text).dump()) + ")");
  }

  // Each shot waits until the root element carries the theme, as the preference may take effect
  // after the script has returned. The theme goes back to the system's at the end, so later steps
  // do not depend on the last one shot.
  static void shoot_both(const std::string& name) {
    for (const std::string theme : {"light", "dark"}) {
      run("window.__shell.setPrefs({ theme: '" + theme + "' }); return 'ok';");
      ASSERT_TRUE(wait_for("return document.documentElement.getAttribute('data-theme') === '" + theme + "'"));
      shoot(name + "-webkit-" + theme + ".png");
    }
    run("window.__shell.setPrefs({ theme: 'system' }); return 'ok';");
  }

  // Waits for the fonts and two animation frames and then 300 ms more, because a drawn frame still
  // has to reach the X server. The fixed 1280x800 crop matches the window size given in
  // SetUpTestSuite.
  static void shoot(const std::string& name) {
    run("await document.fonts.ready; await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 'ok';");
    pump(300);
    const std::string dir = env("MORVALEN_ARTIFACTS").empty() ? "/tmp" : env("MORVALEN_ARTIFACTS");
    const std::string cmd = "mkdir -p '" + dir + "' && import -window root -crop 1280x800+0+0 +repage '" + dir + "/" + name + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  static inline shell::GtkApp* app_ = nullptr;
  static inline std::shared_ptr<shell::Window> window_;
  static inline std::string service_;
};

// Whether the element `selector` finds is drawn in the embedded Geist Mono, not in the system's
// monospace face: a copy of its font set with `line-height: normal` is as tall as Geist Mono's,
// which is taller than the fallback's.
static std::string drawn_in_geist_js(const std::string& selector) {
  // Measures one text in three hidden boxes and compares their sizes. Geist Mono must also differ
  // from the fallback: if the font had not loaded, both boxes would use the same face and the
  // comparison would prove nothing. At 48 px the difference survives the rounding of `offsetWidth`
  // and `offsetHeight` to whole pixels. Anything but "true" tells which element or size was wrong.
  return R"JS(
    await document.fonts.ready;
    const el = document.querySelector()JS" + std::string(Json(selector).dump()) + R"JS();
    if (!el) return 'missing';
    const cs = getComputedStyle(el);
    const box = (family) => { const s = document.createElement('span'); s.textContent = 'Il1|0Og';
      Object.assign(s.style, { position: 'absolute', visibility: 'hidden', whiteSpace: 'pre', lineHeight: 'normal', fontSize: '48px',
        letterSpacing: '0', fontFamily: family, fontWeight: cs.fontWeight, fontStyle: cs.fontStyle });
      document.body.appendChild(s); const r = s.offsetWidth + 'x' + s.offsetHeight; s.remove(); return r; };
    const drawn = box(cs.fontFamily), geist = box('"Geist Mono"'), fallback = box('monospace');
    return geist !== fallback && drawn === geist ? 'true' : `drawn ${drawn}, Geist Mono ${geist}, monospace ${fallback}`;
  )JS";
}

// The codes are added through the page's own interface, then compared with oathtool, copied,
// overwritten by another program and shot in both themes.
TEST_F(CodesWindowTest, TheListShowsOathtoolsCodesAndCopiesThroughTheGuardedClipboard) {
  // Both codes use the same key, so a difference between them can come only from the algorithm,
  // the digits and the period.
  const std::string key = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  add("otpauth://totp/Uno:ana@example.com?secret=" + key + "&issuer=Uno");
  add("otpauth://totp/Dos:ana@example.com?secret=" + key + "&issuer=Dos&algorithm=SHA256&digits=8&period=60");
  run("location.hash = '#/codigos'; return 'ok';");
  ASSERT_TRUE(wait_for("return !!(" + card_js("Dos") + ")"));

  // The arguments repeat the URI for oathtool: `algorithm=SHA256&digits=8&period=60` becomes
  // `--totp=SHA256 --digits=8 --time-step-size=60s`. Uno names none of them, so the defaults of
  // both sides have to agree.
  for (const auto& [name, args] : {std::pair<std::string, std::string>{"Uno", "--totp"}, {"Dos", "--totp=SHA256 --digits=8 --time-step-size=60s"}}) {
    expect_oathtools_code(name, args, key);
  }

  // A copy is on the system clipboard, and gone after the clearing delay.
  const std::string code = shown_code("Uno");
  click("button[aria-label=\"Copiar código de Uno\"]");
  ASSERT_TRUE(wait_for("return document.body.textContent.includes('Código de Uno copiado')"));
  std::string copied = clipboard();
  if (copied != code) copied = clipboard();  // the code may have turned over meanwhile
  EXPECT_TRUE(copied == code || copied == shown_code("Uno")) << copied;
  pump(kClearMs + 1500);
  EXPECT_EQ(clipboard(), "");

  // What the user copied since stays.
  click("button[aria-label=\"Copiar código de Uno\"]");
  // The other program may copy only after the app's copy has landed; in the other order the app
  // would replace "otra cosa" and the test would prove nothing. This gives it up to 50 rounds of
  // 100 ms, plus the reads themselves.
  for (int i = 0; i < 50 && clipboard().empty(); ++i) pump(100);
  // xclip stays in the background to serve the selection and ends after three requests, so reads
  // added before the last check use up its answers. The half second lets it take the clipboard
  // over; the status checked is that of `sleep`, not of xclip.
  ASSERT_EQ(std::system("printf 'otra cosa' | xclip -selection clipboard -loops 3 >/dev/null 2>&1 & sleep 0.5"), 0);
  pump(kClearMs + 1500);
  EXPECT_EQ(clipboard(), "otra cosa");

  for (const std::string theme : {"light", "dark"}) {
    // The hash is set again in each round, because the round before ended on the edit page.
    run("window.__shell.setPrefs({ theme: '" + theme + "' }); location.hash = '#/codigos'; return 'ok';");
    ASSERT_TRUE(wait_for("return document.documentElement.getAttribute('data-theme') === '" + theme + "' && !!(" + card_js("Uno") + ")"));
    shoot("codes-list-webkit-" + theme + ".png");
    // The codes, the search hint and anything set in the mono face (the kit's blocks) are drawn in the embedded face.
    for (const char* selector : {".mv-code", ".mv-kbd"}) EXPECT_EQ(run(drawn_in_geist_js(selector)), "true") << selector;
    // A span made by hand with the kit's classes checks their font here without opening the kit
    // page.
    run("const k = document.createElement('span'); k.id = 'mono-probe'; k.className = 'mv-kit__group mv-mono'; k.textContent = '36RP'; "
        "document.body.appendChild(k); return 'ok';");
    EXPECT_EQ(run(drawn_in_geist_js("#mono-probe")), "true");
    // Removed before the next shots, and so that the second round does not find two elements with
    // the same id.
    run("document.getElementById('mono-probe').remove(); return 'ok';");
    click("button[aria-label=\"Abrir Uno\"]");
    ASSERT_TRUE(wait_for("return !!document.querySelector('.cd-item__code')"));
    EXPECT_EQ(run(drawn_in_geist_js(".cd-item__code .mv-code")), "true");
    shoot("codes-item-webkit-" + theme + ".png");
    // Adds to the address of the item opened just above, so it works only while that page is open.
    run("location.hash = location.hash + '/editar'; return 'ok';");
    ASSERT_TRUE(wait_for("return !!document.querySelector('.cd-edit form')"));
    shoot("codes-edit-webkit-" + theme + ".png");
  }
  run("window.__shell.setPrefs({ theme: 'system' }); location.hash = '#/codigos'; return 'ok';");
}

// A row of the folder tree by its folder's name, as page script.
static std::string row_js(const std::string& name) {
  // Compares the whole name inside the row, so other text in the row, such as a count, does not
  // matter and "Norte" does not match a longer name.
  return "[...document.querySelectorAll('[role=treeitem]')].find(r => r.querySelector('.mv-tree__name')?.textContent === " + std::string(Json(name).dump()) + ")";
}

TEST_F(CodesWindowTest, TheFolderTreeTheVaultsRecoverySettingsAndToolsPagesShowInTheWindow) {
  // Each call passes the id of the folder made before it as the parent, which nests Trabajo,
  // Clientes and Norte; the null parent puts Trabajo at the top of the vault.
  ASSERT_EQ(run("try { const v = await window.__shell.personalVaultId(); const a = await window.__shell.addFolder(v, 'Trabajo', null);"
                " const b = await window.__shell.addFolder(v, 'Clientes', a); await window.__shell.addFolder(v, 'Norte', b); return 'ok'; }"
                " catch (e) { return 'error: ' + e.message; }"),
            "ok");
  run("location.hash = '#/codigos'; return 'ok';");
  // Norte is the third folder down, and its row has level 4, one more than the folder's depth.
  ASSERT_TRUE(wait_for("const r = " + row_js("Norte") + "; return !!r && r.getAttribute('aria-level') === '4'"));

  // Shift+F10 on the third level opens its menu; a subfolder there is refused with the depth text.
  run("const r = " + row_js("Norte") + "; r.focus(); r.dispatchEvent(new KeyboardEvent('keydown', { key: 'F10', shiftKey: true, bubbles: true })); return 'ok';");
  ASSERT_TRUE(wait_for("return !!document.querySelector('[role=menu][aria-label=\"Acciones de la carpeta Norte\"]')"));
  run("[...document.querySelectorAll('[role=menuitem]')].find(b => b.textContent.includes('Nueva subcarpeta')).click(); return 'ok';");
  ASSERT_TRUE(wait_for("return !!document.querySelector('[role=dialog] input')"));
  // Uses the setter of the prototype instead of assigning `i.value`: a UI library may put its own
  // `value` on the element to track it, and would then take the input event for no change.
  run("const i = document.querySelector('[role=dialog] input'); Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, 'Sur');"
      " i.dispatchEvent(new Event('input', { bubbles: true })); return 'ok';");
  EXPECT_TRUE(wait_for("return document.body.textContent.includes('Aquí ya no caben subcarpetas: el máximo es de 3 niveles.')"));
  run("document.querySelector('[role=dialog] input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return 'ok';");
  // Gives the dialog about 2 s to close; the case goes on whether or not it did.
  wait_for("return !document.querySelector('[role=dialog]')", 40);

  // `hash` is the page's address, `ready` the body of a function that returns whether the page is
  // drawn, and `name` the start of the screenshot's file name. `ready` should look for something
  // the page before it does not have, or the shot may still show the old one.
  struct Page {
    std::string hash, ready, name;
  };
  // Several of these texts belong to an account that has done little, such as no trusted contacts
  // and kit number 1. A case placed before this one that adds a contact or renews the kit would
  // make the wait fail.
  const std::vector<Page> pages = {
      {"#/codigos", "return !!(" + row_js("Norte") + ")", "folders-tree"},
      {"#/codigos/bovedas", "return document.body.textContent.includes('Tu bóveda personal no se puede eliminar')", "codes-vaults"},
      {"#/ajustes/seguridad/contactos", "return document.body.textContent.includes('Aún no tienes contactos de confianza.')", "recovery-contacts"},
      {"#/ajustes/kit", "return document.body.textContent.includes('Tienes el kit n.º 1')", "recovery-kit"},
      {"#/recuperacion/pedir-ayuda", "return document.body.textContent.includes('¿Cuál es el correo de tu cuenta?')", "recovery-ask"},
      // The settings and tools pages, in the same window run.
      {"#/ajustes/seguridad", "return document.body.textContent.includes('Cómo entras')", "settings-security"},
      {"#/ajustes/seguridad/2fa", "return document.body.textContent.includes('Agrega un segundo paso al entrar')", "settings-two-factor"},
      {"#/ajustes/seguridad/secret-key", "return document.body.textContent.includes('Activar Secret Key')", "settings-secret-key"},
      {"#/ajustes/contrasena", "return document.body.textContent.includes('Cambiar contraseña maestra')", "settings-password"},
      {"#/ajustes/personas", "return document.body.textContent.includes('Comparte una bóveda de códigos con las personas de tu casa.')", "settings-people"},
      {"#/ajustes/datos", "return document.body.textContent.includes('Bóvedas de Contraseñas')", "settings-data"},
      {"#/ajustes/seguridad/modo-viaje", "return document.body.textContent.includes('Viaja solo con lo necesario')", "settings-travel"},
      {"#/ajustes/dispositivos", "return document.body.textContent.includes('Este dispositivo')", "settings-devices"},
      {"#/ajustes/apariencia", "return document.body.textContent.includes('Lo que sabemos de ti')", "settings-appearance"},
      {"#/ajustes/apoyar", "return document.body.textContent.includes('Morvalen es independiente')", "settings-donate"},
      {"#/ajustes/eliminar-cuenta", "return !!document.querySelector('input[type=email]:not([disabled])')", "settings-delete-account"},
      {"#/herramientas", "return document.body.textContent.includes('Mover y mantener tus datos')", "tools-home"},
      {"#/herramientas/importar-exportar", "return document.body.textContent.includes('Suelta tu archivo aquí')", "tools-hub"},
      {"#/herramientas/estado", "return document.body.textContent.includes('Pasa cuando cambias lo mismo en dos dispositivos')", "tools-status"},
      {"#/herramientas/otro-dispositivo", "return document.body.textContent.includes('Lleva tu cuenta a otro dispositivo')", "tools-other-device"},
  };
  for (const std::string theme : {"light", "dark"}) {
    for (const auto& p : pages) {
      run("window.__shell.setPrefs({ theme: '" + theme + "' }); location.hash = '" + p.hash + "'; return 'ok';");
      // `ready` contains its own `return`, so it is wrapped in a function that is called on the
      // spot; its value can then be joined with the check of the theme.
      ASSERT_TRUE(wait_for("return document.documentElement.getAttribute('data-theme') === '" + theme + "' && (() => { " + p.ready + " })()")) << p.hash;
      shoot(p.name + "-webkit-" + theme + ".png");
    }
  }
  run("window.__shell.setPrefs({ theme: 'system' }); location.hash = '#/codigos'; return 'ok';");
}

// The private folder's dialogs, two recovery pages and the lock, from the real keyboard: the script
// only puts the focus where a user's Tab would start.
TEST_F(CodesWindowTest, PrivateFolderDialogsAndRecoveryPagesWorkFromTheKeyboardAndUnlockingShowsTheSameCodes) {
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run("try { const o = await window.__shell.team.create('Equipo Casos'); await window.__shell.team.createVault(o, 'Casos', true); return 'ok'; }"
                " catch (e) { return 'error: ' + e.message; }"),
            "ok");
  run("location.hash = '#/codigos'; return 'ok';");
  ASSERT_TRUE(wait_for("return !!document.querySelector('button[aria-label=\"Nueva carpeta en Casos\"]')"));
  // Key presses go to the window that has the X focus. The pattern is anchored at both ends and
  // has to stay equal to the title given in SetUpTestSuite.
  keys("search --name '^Morvalen codes$' windowfocus --sync");

  // New folders of «Casos» are private: the dialog says so, and the folder is made as one.
  ASSERT_TRUE(press_until("document.querySelector('button[aria-label=\"Nueva carpeta en Casos\"]')", "Return",
                          "return document.body.textContent.includes('Esta carpeta será privada: la verán tú y los administradores.')"));
  // Typed letters go to whatever has the focus, so the typing waits until the dialog's field has
  // it; otherwise the start of the name could be lost.
  ASSERT_TRUE(wait_for("return document.activeElement?.closest('[role=dialog]') !== null && document.activeElement.tagName === 'INPUT'"));
  keys("type --delay 30 Contratos");
  shoot_both("folders-private-new");
  keys("key --clearmodifiers Return");
  ASSERT_TRUE(shows("Carpeta privada «Contratos» creada · la ven tú y los administradores"));
  // `menu_button` is an expression that is put into longer scripts, while `menu_open` is a whole
  // body with its `return` and is passed on as it is.
  const std::string menu_button = "document.querySelector('button[aria-label=\"Acciones de la carpeta privada Contratos\"]')";
  const std::string menu_open = "return !!document.querySelector('[role=menu][aria-label=\"Acciones de la carpeta privada Contratos\"]')";
  ASSERT_TRUE(wait_for("return !!" + menu_button));

  // «Quién puede verla»: the creator is there and cannot be removed.
  ASSERT_TRUE(wait_for("return !document.querySelector('[role=dialog], [role=menu]')"));
  ASSERT_TRUE(press_until(menu_button, "Return", menu_open));
  ASSERT_TRUE(menu_to("Quién puede verla"));
  keys("key --clearmodifiers Return");
  ASSERT_TRUE(shows("Creó la carpeta"));
  EXPECT_TRUE(shows("Quien la creó y los administradores no se pueden quitar."));
  shoot_both("folders-who-sees");
  keys("key --clearmodifiers Escape");
  // The next press must not reach a dialog that is still open, so the case waits until it has
  // gone.
  ASSERT_TRUE(wait_for("return !document.querySelector('[role=dialog]')"));

  // Lifting the restriction: the explanation, «Entiendo», the name typed.
  ASSERT_TRUE(press_until(menu_button, "Return", menu_open));
  ASSERT_TRUE(menu_to("Quitar restricción"));
  keys("key --clearmodifiers Return");
  ASSERT_TRUE(shows("Se puede volver a restringir después."));
  shoot_both("folders-unrestrict");
  ASSERT_TRUE(tab_to("Entiendo"));
  keys("key --clearmodifiers Return");
  // The field may have its name from `aria-label` or from a label element, and either is accepted.
  // Return on «Entiendo» replaces the step, so the name is typed only once the new field has the
  // focus.
  ASSERT_TRUE(wait_for("return document.activeElement?.getAttribute('aria-label') === 'Escribe el nombre de la carpeta para confirmar' ||"
                       " document.activeElement?.labels?.[0]?.textContent.includes('Escribe el nombre de la carpeta para confirmar') === true"));
  keys("type --delay 30 Contratos");
  keys("key --clearmodifiers Return");
  ASSERT_TRUE(shows("«Contratos» ya no está restringida"));
  // The button's label names a private folder, so it no longer exists once the restriction is
  // lifted.
  EXPECT_TRUE(wait_for("return !" + menu_button));

  // Recovery: «Actualizar tu círculo» without a circle leads to the modes; a contact that is not there says so.
  run("location.hash = '#/recuperacion/repartir'; return 'ok';");
  ASSERT_TRUE(shows("Aún no tienes círculo"));
  shoot_both("recovery-split-none");
  EXPECT_TRUE(press_until("[...document.querySelectorAll('a')].find(a => a.textContent === 'Elegir cómo te ayudan')", "Return",
                          "return location.hash === '#/recuperacion/modo'"));
  // "nadie" stands where a contact's id belongs and matches no contact, which leads to the page's
  // text for an unknown one.
  run("location.hash = '#/recuperacion/contactos/nadie/llave'; return 'ok';");
  ASSERT_TRUE(shows("Contacto no encontrado"));
  shoot_both("recovery-contact-key-unknown");

  // Ctrl+L with codes on screen empties the list; the password brings the same codes back, as oathtool computes them.
  const std::string key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  add("otpauth://totp/Tres:ana@example.com?secret=" + key + "&issuer=Tres&algorithm=SHA512&digits=8");
  run("location.hash = '#/codigos'; return 'ok';");
  ASSERT_TRUE(wait_for("return !!(" + card_js("Tres") + ")"));
  // The labels are sorted and joined, for instance "Abrir Dos|Abrir Tres|Abrir Uno", so the lists
  // before and after the lock can be compared as one text whatever their order. Codes left by
  // earlier cases are part of both.
  const std::string names = "return [...document.querySelectorAll('article.mv-otp button[aria-label^=\"Abrir \"]')].map(b => b.getAttribute('aria-label')).sort().join('|')";
  const std::string before = run(names);
  ASSERT_TRUE(press_until("document.querySelector('button[aria-label=\"Abrir Tres\"]')", "ctrl+l",
                          "return !!document.querySelector('input[type=password]') && !document.querySelector('[data-code]')"));
  // The cards have gone from the page; this checks that the shell's own list has been emptied as
  // well.
  EXPECT_EQ(run("return String(window.__shell.codeCount())"), "0");
  shoot_both("codes-locked");
  // Puts the focus back on each try until it stays, since a redraw of the lock page could take it
  // away before the typing starts.
  ASSERT_TRUE(wait_for("const p = document.querySelector('input[type=password]'); if (document.activeElement !== p) p.focus(); return document.activeElement === p"));
  // The single quotes make the password one argument for the shell, so its spaces are typed too.
  keys("type --delay 20 " + std::string("'") + kPassword + "'");
  keys("key --clearmodifiers Return");
  ASSERT_TRUE(wait_for("return !!(" + card_js("Tres") + ")", 600));
  EXPECT_EQ(run(names), before);
  expect_oathtools_code("Tres", "--totp=SHA512 --digits=8", key);
  std::printf("private folder, recovery and lock steps: %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

TEST_F(CodesWindowTest, AQrOnTheScreenIsCapturedIntoTheListAndAnExportIsNot) {
  run("location.hash = '#/codigos'; return 'ok';");
  ASSERT_TRUE(wait_for("return !!document.querySelector('.cd-list')"));
  // Earlier cases leave their codes in the account, so the checks below count from here and not
  // from zero.
  const int before = std::stoi(run("return String(window.__shell.codeCount())"));
  const std::string link = "otpauth://totp/Pantalla:ana@example.com?secret=KRSXG5CTMVRXEZLUKN2XAZLSKNSWG4TFOQ&issuer=Pantalla";
  testing::ShownCode code(link, 700, 300);

  // The list's add button opens the desktop dialog; its capture starts the native capture window.
  click(".cd-list .mv-pagehead__actions button");
  ASSERT_TRUE(wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Capturar QR de la pantalla')"));
  run("[...document.querySelectorAll('button')].find(b => b.textContent === 'Capturar QR de la pantalla').click(); return 'ok';");
  // The native side opens this window under the label "capture", so it is looked up in the app and
  // not in the page.
  ASSERT_TRUE(app_->iterate_until([] { return app_->window("capture") != nullptr; }, 10000)) << "no capture window";
  // A step that fails leaves no capture window over the screen for the tests after.
  struct Closer {
    // A failed ASSERT returns from the case, and the destructor then closes the capture window.
    // After a capture that went well the window may already be gone, hence the check.
    ~Closer() {
      if (app_->window("capture") != nullptr) call("capture", "capture_cancel");
    }
  } closer;

  // The region dragged over the QR with the X server's mouse, read by the native side, and saved with Enter.
  ASSERT_TRUE(wait_in("capture", "return !!document.querySelector('.dk-capture__help')"))
      << "the capture page is not drawn: " << in_window("capture", "return location.href + ' ' + document.body.innerHTML.slice(0, 300)");
  // The drag starts at 690, 10 pixels before the code at 700, and ends 10 pixels past it: a side
  // of 200 puts the code at 700 to 900 and the end at 690 + 200 + 20 = 910. The vertical values
  // follow the same sum from 290.
  const int end = 690 + code.side() + 20;
  const int bottom = 290 + code.side() + 20;
  // The stop at 720, 320 makes the page see the pointer move while the button is down, before it
  // jumps to the far corner.
  keys("mousemove --sync 690 290 mousedown 1 mousemove --sync 720 320 mousemove --sync " + std::to_string(end) + " " + std::to_string(bottom) +
       " mouseup 1");
  ASSERT_TRUE(wait_in("capture", "return document.querySelector('.dk-capture__pill')?.textContent === 'QR detectado: Pantalla · Enter para guardar'"))
      << in_window("capture", "return document.querySelector('.dk-capture')?.textContent ?? 'no page'");
  keys("key --clearmodifiers Return");
  ASSERT_TRUE(wait_for("return !!(" + card_js("Pantalla") + ")")) << "the captured code is not listed";
  EXPECT_TRUE(wait_for("return document.body.textContent.includes('Pantalla agregado y cifrado en Personal.')"));
  EXPECT_EQ(std::stoi(run("return String(window.__shell.codeCount())")), before + 1);
  // The page has already taken the captured text to save the code, so a second take has to come
  // back null.
  EXPECT_TRUE(call("main", "capture_take").second.is_null()) << "the text was handed over twice";

  // An authenticator export captured from the screen is not stored.
  const std::string migration = run("return window.__shell.migrationText()");
  testing::ShownCode exported(migration, 700, 300);
  ASSERT_TRUE(call("main", "capture_start").first);
  // Sends the region straight to the native command instead of dragging. Its width of the side
  // plus 20 leaves the same 10 pixel margin around the code.
  const auto again = call("capture", "capture_region",
                          {{"rect", {{"x", 690}, {"y", 290}, {"width", exported.side() + 20}, {"height", exported.side() + 20}}}});
  ASSERT_TRUE(again.first) << again.second;
  ASSERT_TRUE(call("capture", "capture_confirm").first);
  EXPECT_TRUE(wait_for("return document.body.textContent.includes('Es una exportación de Google Authenticator: impórtala desde la sección Importar.')"));
  // The message alone does not prove that nothing was stored; the pause gives a wrong addition
  // time to show in the count, which must still hold just the one code captured above.
  pump(500);
  EXPECT_EQ(std::stoi(run("return String(window.__shell.codeCount())")), before + 1);
}

// A file written from another app's format by the tests' script; `request` is its JSON request.
std::string written(const std::string& request) {
  // The process id in the name keeps test programs that run at the same time from overwriting each
  // other's request.
  const std::filesystem::path in = std::filesystem::temp_directory_path() / ("mv-request-" + std::to_string(getpid()) + ".json");
  std::ofstream(in) << request;
  // The request goes in through a file, so its quotes need no escaping for the shell. The unnamed
  // stream above is closed at the end of its statement, so the script finds the whole text. A
  // script that fails gives empty output, which the callers check for.
  const std::string out = output_of("/usr/bin/python3 '" + env("MORVALEN_TEST_WEB") + "/src/sdk/codes/testdata/foreign_exports.py' < '" + in.string() + "'");
  std::filesystem::remove(in);
  return out;
}

// Sets a field's value the way typing does, so the page's state follows.
std::string fill_js(const std::string& label, const std::string& value) {
  // Finds the label by its exact text and follows `htmlFor` to the field. The script answers
  // "missing" without a match, so callers compare the result with "ok".
  return "const l = [...document.querySelectorAll('label')].find(x => x.textContent === " + std::string(Json(label).dump()) +
         "); const i = l && document.getElementById(l.htmlFor); if (!i) return 'missing';"
         " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " + std::string(Json(value).dump()) +
         "); i.dispatchEvent(new Event('input', { bubbles: true })); return 'ok';";
}

// Gives the script body and does not wait, unlike `shows`, so callers can choose the number of
// tries.
std::string has_text_js(const std::string& text) {
  return "return document.body.textContent.includes(" + std::string(Json(text).dump()) + ")";
}

TEST_F(CodesWindowTest, AnEncryptedFileOfAnotherAppIsImportedAndOurExportIsSavedThroughTheSaveDialog) {
  // The password in the request has to match the one filled into the import form below, and the
  // entry's group is what the review page shows after the arrow.
  const std::string aegis = written(
      R"({"kind": "aegis", "passwords": ["clave de aegis"], "n": 1024, "db": {"version": 3, "groups": [], "entries": [)"
      R"({"type": "totp", "name": "ana", "issuer": "Escritorio", "group": "Trabajo", "info": {"secret": "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJR"}}]}})");
  ASSERT_FALSE(aegis.empty());
  const int before = std::stoi(run("return String(window.__shell.codeCount())"));
  // Hands the file to the page without a file chooser, and before the address changes, so it is
  // there when the import page opens.
  run("window.__shell.handOver('aegis', 'aegis.json', " + std::string(Json(aegis).dump()) + ", 0); location.hash = '#/codigos/importar/archivo/aegis'; return 'ok';");
  ASSERT_TRUE(wait_for(has_text_js("Este archivo está protegido")));
  ASSERT_EQ(run(fill_js("Contraseña del archivo", "clave de aegis")), "ok");
  run("document.querySelector('form.cd-import__password').requestSubmit(); return 'ok';");
  ASSERT_TRUE(wait_for(has_text_js("Revisa antes de importar"), 600));
  EXPECT_TRUE(wait_for(has_text_js("→ Trabajo")));
  for (const std::string theme : {"light", "dark"}) {
    run("window.__shell.setPrefs({ theme: '" + theme + "' }); return 'ok';");
    shoot("codes-import-review-webkit-" + theme + ".png");
  }
  run("[...document.querySelectorAll('button')].find(b => b.textContent === 'Importar 1 código').click(); return 'ok';");
  ASSERT_TRUE(wait_for(has_text_js("Importamos 1 código")));
  EXPECT_TRUE(wait_for(has_text_js("Ya están cifrados en Personal, desde Aegis.")));
  for (const std::string theme : {"light", "dark"}) {
    run("window.__shell.setPrefs({ theme: '" + theme + "' }); return 'ok';");
    shoot("codes-import-result-webkit-" + theme + ".png");
  }
  EXPECT_TRUE(wait_for("return String(window.__shell.codeCount() === " + std::to_string(before + 1) + ")"));

  // The encrypted export, saved where the save dialog says, then opened by the script.
  const int n = std::stoi(run("return String(window.__shell.codeCount())"));
  run("location.hash = '#/codigos/exportar'; return 'ok';");
  ASSERT_TRUE(wait_for(has_text_js("Tus códigos son tuyos. Llévatelos cuando quieras.")));
  for (const std::string theme : {"light", "dark"}) {
    run("window.__shell.setPrefs({ theme: '" + theme + "' }); return 'ok';");
    shoot("codes-export-webkit-" + theme + ".png");
  }
  run("window.__shell.setPrefs({ theme: 'system' }); return 'ok';");
  // HOME has to be a directory made for the tests, because the Downloads folder in it is deleted
  // with its content here and again at the end. Starting empty also means that any export found
  // later comes from this run.
  const std::filesystem::path downloads = std::filesystem::path(env("HOME")) / "Downloads";
  std::error_code ec;
  std::filesystem::remove_all(downloads, ec);
  // Another program plays the user: once the dialog is up it accepts what it offers.
  ASSERT_EQ(std::system("(for i in $(seq 1 300); do "
                        "w=$(xdotool search --name '^Guardar archivo$' 2>/dev/null | head -n1); "
                        "if [ -n \"$w\" ]; then sleep 0.5; xdotool windowfocus --sync \"$w\" key Return; exit 0; fi; "
                        "sleep 0.1; done) >/dev/null 2>&1 &"),
            0);
  // The background loop above is already running when the form is sent. It looks for the dialog's
  // title up to 300 times, 0.1 s apart, so the dialog has about 30 s to appear.
  ASSERT_EQ(run(fill_js("Contraseña del archivo", "exportación de escritorio")), "ok");
  run("document.querySelector('form.cd-export__form').requestSubmit(); return 'ok';");
  std::filesystem::path saved;
  ASSERT_TRUE(app_->iterate_until(
      [&] {
        // The folder was deleted above and may not exist until the export is saved, which counts
        // as not finished yet.
        if (!std::filesystem::exists(downloads, ec)) return false;
        for (const auto& e : std::filesystem::directory_iterator(downloads, ec)) {
          // The size check keeps a file that has been created but not yet filled from being taken
          // for the finished export.
          if (e.path().extension() == ".tavimoro" && e.file_size(ec) > 100) saved = e.path();
        }
        return !saved.empty();
      },
      60000))
      << "nothing saved in " << downloads;
  EXPECT_TRUE(wait_for(has_text_js(n == 1 ? "Exportamos 1 código cifrado" : "Exportamos " + std::to_string(n) + " códigos cifrados")));
  EXPECT_EQ(saved.filename().string().rfind("morvalen-", 0), 0u) << saved;
  // The size check passes as soon as the file exceeds 100 bytes, so the rest of the write gets
  // half a second before the file is read.
  pump(500);
  std::ifstream in(saved);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  const Json request = {{"kind", "open-tavimoro"}, {"file", file}, {"password", "exportación de escritorio"}};
  // Parsed without exceptions: output that is not JSON gives a discarded value, which is no
  // object, so the next line can fail with a clear message.
  const Json opened = Json::parse(written(std::string(request.dump())), nullptr, false);
  ASSERT_TRUE(opened.is_object()) << "the script could not open the saved export";
  // The count comes from the file as the script decrypted it, which shows that no code was left
  // out of the export.
  EXPECT_EQ(opened["plain"]["items"].size(), static_cast<size_t>(n));
  std::filesystem::remove_all(downloads, ec);
}

// The passwords tools pages, once the space (opened with the codes) holds a few logins: last, since it
// adds a passwords space to the account the other cases share.
TEST_F(CodesWindowTest, ThePasswordsToolsPagesShowInTheWindow) {
  // Banco and Correo share one password, which gives the health page a repeat to report; its ready
  // text below depends on that.
  ASSERT_EQ(run("try { await window.__shell.setUpPasswords(["
                " { title: 'Banco', password: 'Tr0mbón-azul-del-norte', url: 'https://banco.example' },"
                " { title: 'Correo', password: 'Tr0mbón-azul-del-norte' }, { title: 'Foro', password: 'hola123' }]); return 'ok'; }"
                " catch (e) { return 'error: ' + e.message; }"),
            "ok");
  // Looks for a first-level heading with exactly this text, since the same words could also stand
  // in a link on another page.
  const auto heading = [](const std::string& text) { return "return [...document.querySelectorAll('h1')].some(h => h.textContent === " + std::string(Json(text).dump()) + ")"; };
  struct Page {
    std::string hash, ready, name;
  };
  const std::vector<Page> pages = {
      {"#/herramientas/generador", "return document.body.textContent.includes('Muy fuerte')", "tools-generator"},
      {"#/herramientas/salud", "return document.body.textContent.includes('Cambia primero las repetidas')", "tools-health"},
      {"#/herramientas/correos-enmascarados", "return document.body.textContent.includes('Aún no tienes correos.')", "tools-masked-email"},
      {"#/herramientas/importar-exportar/contrasenas", heading("Importar contraseñas"), "tools-password-import"},
      {"#/herramientas/importar-exportar/exportar-contrasenas", heading("Exportar contraseñas"), "tools-password-export"},
  };
  for (const std::string theme : {"light", "dark"}) {
    for (const auto& p : pages) {
      run("window.__shell.setPrefs({ theme: '" + theme + "' }); location.hash = '" + p.hash + "'; return 'ok';");
      // Waits for the theme and the page together, because both were changed by the same script
      // and either may be drawn first.
      ASSERT_TRUE(wait_for("return document.documentElement.getAttribute('data-theme') === '" + theme + "' && (() => { " + p.ready + " })()")) << p.hash;
      shoot(p.name + "-webkit-" + theme + ".png");
    }
  }
  // Leaves the shared window on the codes list with the system theme, as the other cases do.
  run("window.__shell.setPrefs({ theme: 'system' }); location.hash = '#/codigos'; return 'ok';");
}

}  // namespace
}  // namespace morvalen

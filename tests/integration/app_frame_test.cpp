// The app's frame in the real web view over the real stores, against the local account service:
// the embedded fonts, nothing fetched from another origin, and screenshots in both themes.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "context/policy.hpp"
#include "integration/test_display.hpp"
#include "platform/credential_backend.hpp"
#include "secrets/credential_store.hpp"
#include "secrets/data_dir.hpp"
#include "secrets/sealed_store.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace morvalen {
// Starts the app with one main window, signs a new account up through the page's `window.__shell`,
// and checks the frame by sending script into the page and comparing the text that comes back.
// SetUpTestSuite builds the context, swaps in a policy for the local service, registers the stores
// and then creates the window; the helpers and the test rely on the static app and window it
// leaves. The page answers only while the GTK loop turns, so the waits go through `iterate_until`.
// Screenshots are cut from the X root window, which ties them to the window's position and size.
AssetTable app_frame_assets();  // generated from the shell page

namespace {

using Json = nlohmann::json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class AppFrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    {
      const std::string display_error = testing::open_test_display();
      ASSERT_TRUE(display_error.empty()) << display_error;
    }
    service_ = env("MORVALEN_TEST_SERVICE");
    ASSERT_FALSE(service_.empty()) << "run by app_frame_test.sh";
    auto handlers = app_handlers();
    // With the app's setup handler emptied, the stores and the window have to be made by hand
    // below.
    handlers.setup = {};
    auto states = std::make_unique<shell::StateRegistry>();
    manage_initial_states(*states);
    const AssetTable assets = app_frame_assets();
    auto ctx = build_app_context(assets);
    // The shipped policy, with the local service as the only peer.
    const std::string ws = "ws" + service_.substr(4);
    ctx->html_policy = production_policy({service_, ws, service_, service_, service_, service_}, assets.script_hashes);
    app_ = new shell::GtkApp(std::move(*ctx), handlers, std::move(states));
    const std::string& id = app_->context().identifier;
    const auto credentials = platform::make_secret_service_backend();
    app_->states().manage(std::make_shared<SealedStore>(sealed_dir(id), DeviceKey(id, credentials)));
    app_->states().manage(std::make_shared<CredentialStore>(id, credentials));
    shell::WindowOptions o;
    o.label = "main";
    o.path = "/index.html";
    o.title = "Morvalen frame";
    o.width = 1280;
    o.height = 800;
    o.center = false;
    o.decorations = false;
    o.init_script = "window.__e2eService = " + Json(service_).dump() + ";";
    window_ = app_->create_window(o);
    ASSERT_NE(window_, nullptr);
    // `shoot` crops from the top left corner of the screen, so the undecorated window has to sit
    // exactly there.
    window_->set_position(0, 0);
    ASSERT_TRUE(wait_for("return window.__shell?.ready() === true")) << "the page never loaded";
  }

  // Evaluates `body` as the body of a function in the page and turns the loop until the callback
  // has run, for at most 60 s. A timeout fails the test, and both a timeout and an empty result
  // come back as "no answer".
  static std::string run(const std::string& body) {
    std::optional<std::string> result;
    bool done = false;
    app_->evaluate("main", body, [&](std::optional<std::string> r) {
      result = std::move(r);
      done = true;
    });
    EXPECT_TRUE(app_->iterate_until([&] { return done; }, 60000)) << body;
    return result.value_or("no answer");
  }

  // The script counts as fulfilled only when its result reads exactly "true". The default of 300
  // tries with 50 ms between them is about 15 s, plus the time the evaluations take.
  static bool wait_for(const std::string& body, int tries = 300) {
    for (int i = 0; i < tries; ++i) {
      if (run(body) == "true") return true;
      // A condition that stays false makes this a 50 ms pause during which the loop still runs; a
      // plain sleep would hold the page up.
      app_->iterate_until([] { return false; }, 50);
    }
    return false;
  }

  static void shoot(const std::string& name, int width, int height) {
    const std::string dir = env("MORVALEN_ARTIFACTS").empty() ? "/tmp" : env("MORVALEN_ARTIFACTS");
    const std::string cmd = "mkdir -p '" + dir + "' && import -window root -crop " + std::to_string(width) + "x" +
                            std::to_string(height) + "+0+0 +repage '" + dir + "/" + name + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  static inline shell::GtkApp* app_ = nullptr;
  static inline std::shared_ptr<shell::Window> window_;
  static inline std::string service_;
};

TEST_F(AppFrameTest, FramedAppWithEmbeddedFontsInBothThemesAndWidths) {
  const std::string signed_up = run(
      "try { return await window.__shell.signUp('frame-' + Date.now() + '@example.com', 'correct horse battery staple'); }"
      " catch (e) { return 'error: ' + (e && e.name) + ': ' + (e && e.message); }");
  ASSERT_EQ(signed_up, "unlocked");
  run("location.hash = '#/codigos'; return 'ok';");
  ASSERT_TRUE(wait_for("return !!document.querySelector('.mv-topbar .mv-brand') && location.hash === '#/codigos'"));
  // The desktop window is a desktop client: the wide frame, whatever its width.
  EXPECT_EQ(run("return String(!!document.querySelector('.mv-frame--wide'))"), "true");

  // `check` can also be true for a family the page declares no face for, so the loaded faces are
  // counted too and their names compared below.
  ASSERT_TRUE(wait_for("await document.fonts.ready; return document.fonts.check('600 16px Figtree') && "
                       "document.fonts.check('500 16px \"Geist Mono\"') && "
                       "[...document.fonts].filter(f => f.status === 'loaded').length >= 2"));
  const auto faces = Json::parse(run("return JSON.stringify([...document.fonts].filter(f => f.status === 'loaded').map(f => f.family.replace(/\"/g, '')))"));
  EXPECT_NE(std::find(faces.begin(), faces.end(), "Figtree"), faces.end()) << faces;
  EXPECT_NE(std::find(faces.begin(), faces.end(), "Geist Mono"), faces.end()) << faces;
  EXPECT_EQ(run("return getComputedStyle(document.querySelector('.mv-pagehead__title')).fontFamily.split(',')[0].replace(/\"/g, '')"), "Figtree");

  // Nothing was fetched from anywhere but the account service (the web view does not list the app's
  // own scheme here), and every font face points into the app's assets.
  const auto resources = Json::parse(run("return JSON.stringify(performance.getEntriesByType('resource').map(e => e.name))"));
  for (const auto& r : resources) EXPECT_EQ(r.get<std::string>().rfind(service_ + "/", 0), 0u) << r;
  const auto sources = Json::parse(run(
      "return JSON.stringify([...document.styleSheets].flatMap(s => [...s.cssRules]).filter(r => r instanceof CSSFontFaceRule)"
      ".flatMap(r => [...r.style.getPropertyValue('src').matchAll(/url\\(\"?([^\")]+)/g)].map(m => new URL(m[1], r.parentStyleSheet.href).href)))"));
  // An empty list would let the loop below pass without having checked a single face.
  ASSERT_GE(sources.size(), 8u) << sources;
  for (const auto& src : sources) EXPECT_EQ(src.get<std::string>().rfind("morvalen://localhost/assets/", 0), 0u) << src;

  for (const auto& [w, h] : {std::pair{1280, 800}, std::pair{420, 800}}) {
    window_->set_inner_size(w, h);
    // The resize reaches the page some time after the call, so the screenshots wait until it
    // reports the new width.
    ASSERT_TRUE(wait_for("return window.innerWidth === " + std::to_string(w)));
    for (const std::string theme : {"light", "dark"}) {
      run("window.__shell.setPrefs({ theme: '" + theme + "' }); return 'ok';");
      ASSERT_TRUE(wait_for("return document.documentElement.getAttribute('data-theme') === '" + theme + "'"));
      // Two frames for the new layout and colours to reach the screen.
      run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 'ok';");
      app_->iterate_until([] { return false; }, 300);
      shoot("frame-webkit-" + theme + "-" + std::to_string(w) + "x" + std::to_string(h) + ".png", w, h);
    }
  }
  run("window.__shell.setPrefs({ theme: 'system' }); return 'ok';");
}

}  // namespace
}  // namespace morvalen

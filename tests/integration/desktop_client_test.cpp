// The desktop client in the real web view over the real stores, against the local
// account service: run three times over one data folder by desktop_client_test.sh, the
// last time with the keyring locked.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/hello_runner.hpp"
#include "app/main_window.hpp"
#include "app/notifiers.hpp"
#include "app/os_lock_watcher.hpp"
#include "app/tray.hpp"
#include "bridge/ext_bridge_state.hpp"
#include "bridge/pairing_store.hpp"
#include "common/base64.hpp"
#include "fakes/fake_hello.hpp"
#include "integration/test_display.hpp"
#include "platform/credential_backend.hpp"
#include "secrets/credential_store.hpp"
#include "secrets/data_dir.hpp"
#include "secrets/sealed_store.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "ssh_agent/ssh_agent_control.hpp"

namespace morvalen {
AssetTable desktop_client_assets();  // generated from the bundled page

namespace {

using Json = nlohmann::json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class DesktopClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    {
      const std::string display_error = testing::open_test_display();
      ASSERT_TRUE(display_error.empty()) << display_error;
    }
    service_ = env("MORVALEN_TEST_SERVICE");
    ASSERT_FALSE(service_.empty()) << "run by desktop_client_test.sh";
    auto handlers = app_handlers();
    handlers.setup = {};
    auto states = std::make_unique<shell::StateRegistry>();
    manage_initial_states(*states);
    auto ctx = build_app_context(desktop_client_assets());
    // The page reaches the local service and its realtime socket on its loopback port.
    const std::string socket = "ws" + service_.substr(service_.find(':'));
    ctx->html_policy = "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; connect-src " + service_ + " " +
                       socket + "; base-uri 'none'; object-src 'none'";
    app_ = new shell::GtkApp(std::move(*ctx), handlers, std::move(states));
    // The stores of the set-up hook, over the user's Secret Service and data folder.
    const std::string& id = app_->context().identifier;
    const auto credentials = platform::make_secret_service_backend();
    app_->states().manage(std::make_shared<SealedStore>(sealed_dir(id), DeviceKey(id, credentials)));
    app_->states().manage(std::make_shared<CredentialStore>(id, credentials));
    // The bridge and the agent as the set-up hook makes them, without their socket servers.
    app_->states().manage(std::make_shared<bridge::ExtBridgeState>(
        std::make_unique<bridge::SealedPairingStore>(std::make_shared<SealedStore>(sealed_dir(id), DeviceKey(id, credentials))),
        make_ext_bridge_notifier(*app_)));
    app_->states().manage(std::make_shared<ssh_agent::SshAgentControl>(
        app_->runtime().io(), std::make_shared<ssh_agent::SshAgentState>(make_ssh_agent_notifier(*app_)),
        [] { return std::optional<std::filesystem::path>{}; }));
    // This platform has no Windows Hello: the software one stands in for the biometric store.
    app_->states().manage(std::make_shared<HelloProvider>(HelloProvider{std::make_shared<testing::FakeHello>()}));
    ASSERT_NE(create_main_window(*app_), nullptr);
    ASSERT_TRUE(wait_for("return window.probeLoaded === true")) << "the page never loaded";
  }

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

  static bool wait_for(const std::string& body) {
    for (int i = 0; i < 200; ++i) {
      if (run(body) == "true") return true;
      app_->iterate_until([] { return false; }, 50);
    }
    return false;
  }

  static std::string call(const std::string& fn, const std::string& arg = "") {
    return run("try { return String(await window.probe." + fn + "(" + (arg.empty() ? "" : Json(arg).dump()) +
               ")); } catch (e) { return 'error: ' + (e && e.name) + ': ' + (e && e.message); }");
  }

  static bool holds(std::string_view space) { return app_->states().get<bridge::ExtBridgeState>()->holds_key(space); }
  static bool agent_unlocked() { return app_->states().get<ssh_agent::SshAgentControl>()->agent()->unlocked(); }
  static bool settle(const std::function<bool()>& done) { return app_->iterate_until(done, 10000); }

  static inline shell::GtkApp* app_ = nullptr;
  static inline std::string service_;
};

TEST_F(DesktopClientTest, RegisteredAccountAcrossARestart) {
  const auto phase = env("MORVALEN_PHASE");
  if (phase == "first") {
    const auto made = Json::parse(call("signUp", service_));
    EXPECT_EQ(made, (Json{{"status", "unlocked"}, {"secretKey", "stored"}, {"tokens", "stored"}})) << made;
    return;
  }
  if (phase != "second") GTEST_SKIP() << "phase " << phase;
  const auto state = Json::parse(call("restart", service_));
  EXPECT_EQ(state["status"], "locked") << state;
  EXPECT_EQ(state["email"], "ana@example.com");
  EXPECT_EQ(state["tokens"], true) << "tokens not back from the sealed item";
  EXPECT_EQ(state["secretKey"], (Json{{"version", 1}, {"length", 16}})) << "Secret Key not read from the Secret Service";

  // A copied code is cleared when its time is up while the clipboard still holds it.
  ASSERT_EQ(call("copyCode", "246810"), "copied");
  EXPECT_EQ(app_->clipboard().text().value_or(""), "246810");
  EXPECT_EQ(call("fireTimers"), "1");
  app_->iterate_until([&] { return app_->clipboard().text().value_or("").empty(); }, 5000);
  EXPECT_EQ(app_->clipboard().text().value_or(""), "");

  // Unlocked, the client syncs and listens on the realtime socket.
  ASSERT_EQ(call("unlockWithGlue"), "unlocked");
  const auto added = Json::parse(call("addCode", "Banco Azul"));
  EXPECT_EQ(added, (Json{{"pending", 0}, {"issuers", Json::array({"Banco Azul"})}})) << added;
  EXPECT_TRUE(wait_for("return window.probe.realtimeConnected() === 'true'")) << "no realtime socket";

  // Another device's code arrives without the poll, whose timer is never fired here.
  const auto sent = Json::parse(call("secondDeviceAdds", service_));
  EXPECT_EQ(sent, (Json{{"pending", 0}})) << sent;
  EXPECT_TRUE(wait_for("return (await window.probe.codes()) === JSON.stringify(['Banco Azul', 'Banco Rojo'])"))
      << call("codes");

  // The passwords space hands its key to the bridge and opens the SSH agent while it is unlocked.
  EXPECT_TRUE(settle([] { return holds("codes"); }));
  EXPECT_FALSE(holds("passwords"));
  EXPECT_FALSE(agent_unlocked());
  const auto key = call("setUpSpace");
  ASSERT_EQ(key.size(), 44u) << key;
  EXPECT_TRUE(settle([] { return holds("passwords") && agent_unlocked(); }));
  const auto user = app_->states().get<bridge::ExtBridgeState>()->key_holder().value_or("");
  const auto held = app_->states().get<bridge::ExtBridgeState>()->space_key(user, "passwords");
  const auto expected = base64_decode_secret(key, Base64Form::standard);
  ASSERT_TRUE(held.key && expected);
  ASSERT_EQ(held.key->size(), expected->size());
  EXPECT_TRUE(std::equal(held.key->data(), held.key->data() + held.key->size(), expected->data()));

  // Locking the space alone takes its key from the bridge and locks the agent; the codes key stays.
  ASSERT_EQ(call("enableSpaceBiometric"), "enabled");
  ASSERT_EQ(call("lockSpace"), "locked");
  EXPECT_TRUE(settle([] { return !holds("passwords") && !agent_unlocked(); }));
  EXPECT_TRUE(holds("codes"));
  // The biometric root comes back through the native commands (the software Hello here).
  EXPECT_EQ(call("unlockSpaceWithBiometric"), "biometric");
  EXPECT_TRUE(settle([] { return holds("passwords") && agent_unlocked(); }));

  // The tray's lock item: the native lock path, then "app:lock" to the page.
  on_tray_menu_event(*app_, "lock");
  app_->iterate_until([&] { return Json::parse(call("state"))["status"] == "locked"; }, 10000);
  const auto locked = Json::parse(call("state"));
  EXPECT_EQ(locked["status"], "locked");
  EXPECT_EQ(locked["lockReason"], "manual");
  EXPECT_EQ(locked["spaceLocks"], (Json{"manual", "lock-all"})) << "the passwords space stayed open";
  EXPECT_FALSE(holds("passwords"));
  EXPECT_FALSE(holds("codes"));
  EXPECT_FALSE(agent_unlocked());

  ASSERT_EQ(call("unlock"), "unlocked");
  EXPECT_EQ(call("codes"), Json::array({"Banco Azul", "Banco Rojo"}).dump());
}

// With the keyring locked the native stores are given up for the run: a new account still
// registers and a logout still wipes, with the tokens and the Secret Key in memory only.
TEST_F(DesktopClientTest, LockedKeyringKeepsTheRunInMemory) {
  if (env("MORVALEN_PHASE") != "third") GTEST_SKIP() << "the keyring is still open";
  const auto text = call("registerAndLogOut", service_);
  ASSERT_FALSE(text.starts_with("error")) << text;
  const auto run = Json::parse(text);
  EXPECT_EQ(run["registered"], (Json{{"status", "unlocked"}, {"tokens", "memory"}, {"secretKey", "memory"}})) << run;
  EXPECT_EQ(run["afterLogout"], (Json{{"status", "signed_out"}, {"account", nullptr}, {"vaults", 0}, {"tokens", nullptr}}))
      << run;
}

}  // namespace
}  // namespace morvalen

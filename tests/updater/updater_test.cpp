/*
 * Drives the updater through the headless application: a fixture test usually publishes a manifest
 * and a signed package on a loopback server, sends the update commands as the main window, and
 * compares answers, events, server hits and the file in a temporary install folder. Signing runs
 * the minisign command, which must be on the PATH. The keys are shared by the suite; server,
 * folder and application belong to one test. Tests with several cases call SetUp again, which
 * replaces the application but keeps the server, so they compare hit counts with values taken
 * beforehand. The loop tests replace real waits with scripted sleeps, and a successful install
 * runs in a child process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "app/app.hpp"
#include "app/states.hpp"
#include "app/updater/check.hpp"
#include "app/updater/check_loop.hpp"
#include "app/updater/http_client.hpp"
#include "fakes/temp_dir.hpp"
#include "loopback_server.hpp"
#include "minisign_tool.hpp"
#include "scripted_sleep.hpp"
#include "shell/headless/headless_app.hpp"

namespace morvalen {
namespace {

using shell::Json;
namespace fs = std::filesystem;

// States are compared as whole JSON values, so an extra field, such as an error text, would fail
// the tests.
const Json kIdle = {{"state", "idle"}};
const Json kRejected = {{"state", "rejected"}};
Json ready(const std::string& version) { return {{"state", "ready"}, {"version", version}}; }

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The application over the headless shell, its updater pointed at a loopback server
// and a copy of "the executable" in a temporary install folder.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder must last as long as the suite: a MinisignKey holds only paths, and each
    // signature and each pubkey_setting() reads the key files again.
    keys_ = new testing::TempDir();
    signer_ = new testing::MinisignKey(testing::make_minisign_key(keys_->path(), "signer"));
    // A genuine key pair that the settings do not name, so its signatures are well formed but made
    // by the wrong key.
    other_ = new testing::MinisignKey(testing::make_minisign_key(keys_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete other_;
    delete keys_;
  }

  // Runs before each test and again for each case inside some tests. It restores the old
  // executable and builds a new application, while temp_, server_ and published_ carry on.
  void SetUp() override {
    fs::create_directories(install_dir());
    testing::write_bytes(target(), bytes("old executable"));
    // Set explicitly so that the umask has no say; the install test expects the replaced file to
    // have this mode too.
    fs::permissions(target(), fs::perms(0755));
    AppContext ctx = *build_app_context(AssetTable{});
    ctx.version = "0.1.69";
    ctx.updates.endpoints = {server_.url("/latest.json")};
    ctx.updates.pubkey = signer_->pubkey_setting();
    ctx.updates.install_path = target().string();
    // The new application is built before the assignment destroys the previous one, so both exist
    // for a moment.
    app_ = std::make_unique<shell::HeadlessApp>(std::move(ctx), app_handlers());
    manage_initial_states(app_->states());
    shell::WindowOptions main;
    main.label = "main";
    app_->create_window(main);  // events go to main only when it exists
  }

  fs::path install_dir() const { return temp_.path() / "install"; }
  fs::path target() const { return install_dir() / "morvalen"; }

  // The defaults describe a valid offer, so a test names only what differs. Designated
  // initializers must follow the order of these fields.
  struct Offer {
    std::string version;
    std::string package = "new executable";
    const testing::MinisignKey* signer = nullptr;  // the right key unless set
    std::optional<std::string> signed_version;     // the offered version unless set
    bool tamper = false;                           // serve other bytes than were signed
    bool hold = false;                             // the package answers after release()
    int package_status = 200;
  };

  // The assertion inside returns from this method only, not from the calling test. A test that
  // wants another manifest serves it after this call, which leaves the package in place.
  void publish(const Offer& offer) {
    // The counter is not reset by SetUp, so neither a package file nor the .minisig beside it
    // meets one from an earlier call.
    const auto file = temp_.path() / ("package-" + std::to_string(++published_));
    testing::write_bytes(file, bytes(offer.package));
    // The trusted comment is covered by the signature, so the version in it cannot be changed
    // without the secret key. Setting signed_version gives a correctly signed package that
    // contradicts its manifest.
    const std::string comment =
        "timestamp:1\tfile:morvalen\tversion:" + offer.signed_version.value_or(offer.version);
    const std::string signature =
        testing::minisign_sign(offer.signer ? *offer.signer : *signer_, file, comment);
    // Empty means that the minisign command failed or could not be started; stopping here keeps
    // that apart from a fault in the updater.
    ASSERT_FALSE(signature.empty());
    // The signature field holds the whole text of the .minisig file in base64, just as the pubkey
    // setting holds the whole public key file.
    Json manifest = {
        {"version", offer.version},
        {"notes", "notes"},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server_.url("/morvalen")}, {"signature", testing::b64(signature)}}}}}};
    server_.serve("/latest.json", {200, std::string(manifest.dump())});
    std::string served = offer.package;
    // Flips one bit after signing: "new executable" is served as "New executable", with the same
    // length.
    if (offer.tamper) served[0] ^= 0x20;
    server_.serve("/morvalen", {offer.package_status, served, offer.hold});
  }

  // Folds the outcomes into one value to compare: a success gives its value, a refusal becomes
  // {"refused": reason}, and a missing answer becomes a text that no test expects.
  Json command(const std::string& name) {
    const auto answer = app_->invoke_and_wait("main", name, Json::object());
    if (!answer) return "no answer";
    return answer->ok ? answer->value : Json{{"refused", answer->value}};
  }

  // Runs a check without the command, which answers only "failed", to get at the error text. Empty
  // means no error, also when the state is already rejected. The caller blocks without pumping, so
  // the check has to finish on the runtime alone.
  std::string run_check() {
    std::promise<std::string> done;
    auto result = done.get_future();
    app_->runtime().spawn([this, &done]() -> asio::awaitable<void> {
      done.set_value(co_await check_for_update(*app_));
    });
    return result.get();
  }

  // Pumps first so that events still queued are counted. The list grows over the application's
  // life: a size that is still 1 after a second check means that check sent nothing.
  std::vector<Json> update_events() {
    app_->pump();
    std::vector<Json> out;
    for (const auto& e : app_->emitted()) {
      if (e.event == "update:status") {
        EXPECT_EQ(e.label, "main");
        out.push_back(e.payload);
      }
    }
    return out;
  }

  int manifest_hits() const { return server_.hits("/latest.json"); }
  int package_hits() const { return server_.hits("/morvalen"); }

  static inline testing::TempDir* keys_;
  static inline testing::MinisignKey* signer_;
  static inline testing::MinisignKey* other_;
  // Members are destroyed in reverse order, so app_ goes first, while the server and the folder it
  // uses still exist.
  testing::TempDir temp_;
  testing::LoopbackServer server_;
  std::unique_ptr<shell::HeadlessApp> app_;
  int published_ = 0;
};

// An offer counts by being different, not newer: 0.1.0 is lower than the running 0.1.69, and
// 0.1.69-rc.1 comes before it.
TEST_F(UpdaterTest, AValidPackageOfAnyOtherVersionBecomesReadyWithOneEvent) {
  for (const std::string version : {"0.2.0", "0.1.0", "0.1.69-rc.1", "0.1.69+build.2"}) {
    SetUp();  // a fresh run of the program per version
    publish({.version = version});
    EXPECT_EQ(command("update_check"), ready(version)) << version;
    EXPECT_EQ(command("update_status"), ready(version));
    EXPECT_EQ(update_events(), std::vector<Json>{ready(version)});
    // Kept in memory, exactly as served.
    auto state = app_->states().get<UpdateState>();
    {
      // Runtime threads can reach the pending update, hence the lock. The block ends it before the
      // next command runs. std::get throws if no package is pending.
      std::lock_guard lock(state->pending_mutex);
      const auto& pending = std::get<PendingUpdate>(state->pending);
      EXPECT_EQ(pending.package, bytes("new executable"));
      EXPECT_EQ(pending.release.url, server_.url("/morvalen"));
    }
    // Later checks in this run neither ask nor download.
    const int manifests = manifest_hits(), packages = package_hits();
    EXPECT_EQ(command("update_check"), ready(version));
    EXPECT_EQ(manifest_hits(), manifests);
    EXPECT_EQ(package_hits(), packages);
    EXPECT_EQ(update_events().size(), 1u);
  }
}

TEST_F(UpdaterTest, ARefusedPackageIsRejectedOnceAndStopsLaterChecks) {
  struct Case {
    const char* name;
    Offer offer;
  };
  // Each offer has a differing version and a package answered with 200, so only the signature or
  // its trusted comment can cause the refusal.
  const std::vector<Case> cases = {
      {"signed by another key", {.version = "0.2.0", .signer = other_}},
      {"tampered package", {.version = "0.2.0", .tamper = true}},
      {"trusted comment names another version", {.version = "0.2.0", .signed_version = "0.3.0"}},
  };
  for (const auto& c : cases) {
    SetUp();
    publish(c.offer);
    const int manifests = manifest_hits(), packages = package_hits();
    EXPECT_EQ(command("update_check"), kRejected) << c.name;
    EXPECT_EQ(package_hits(), packages + 1) << c.name;
    EXPECT_EQ(update_events(), std::vector<Json>{kRejected}) << c.name;
    EXPECT_EQ(command("update_check"), kRejected) << c.name;
    // A rejection is a settled state, not an error: the direct check returns an empty text and, as
    // the counts below show, asks the server nothing.
    EXPECT_EQ(run_check(), "") << c.name;
    EXPECT_EQ(manifest_hits(), manifests + 1) << c.name;
    EXPECT_EQ(package_hits(), packages + 1) << c.name;
    EXPECT_EQ(update_events().size(), 1u) << c.name;
    EXPECT_EQ(command("update_install"), (Json{{"refused", "not_found"}})) << c.name;
  }
}

TEST_F(UpdaterTest, FailedChecksAnswerFailedAndLeaveTheStateIdle) {
  const auto manifest_for = [&](const Json& platforms, const std::string& version) {
    return std::string(Json{{"version", version}, {"platforms", platforms}}.dump());
  };
  const Json linux_entry = {
      {"linux-x86_64", {{"url", server_.url("/morvalen")}, {"signature", "c2ln"}}}};
  struct Case {
    const char* name;
    int manifest_status;
    std::string manifest;  // empty: a valid offer of 0.2.0
    int package_status;
    std::string error;  // empty: any text
  };
  // The entry for the other platform reuses the same url and signature, so only its key makes it
  // unsuitable. The version "0.2" lacks its third number.
  const std::vector<Case> cases = {
      {"manifest status", 500, "x", 200, "Manifest request failed with status: 500"},
      {"manifest not JSON", 200, "<html></html>", 200, ""},
      {"no entry for this platform", 200,
       manifest_for({{"windows-x86_64", linux_entry["linux-x86_64"]}}, "0.2.0"), 200, ""},
      {"offered version unreadable", 200, manifest_for(linux_entry, "0.2"), 200, ""},
      {"package status", 200, "", 404, "Download request failed with status: 404"},
      {"package server error", 200, "", 503, "Download request failed with status: 503"},
  };
  for (const auto& c : cases) {
    SetUp();
    publish({.version = "0.2.0", .package_status = c.package_status});
    // Served after publish() to replace its manifest. With an empty manifest the valid one stays
    // and manifest_status is not used.
    if (!c.manifest.empty()) server_.serve("/latest.json", {c.manifest_status, c.manifest});
    EXPECT_EQ(command("update_check"), (Json{{"refused", "failed"}})) << c.name;
    // A second, full check: unlike a rejection, a failure does not stop later ones.
    const std::string error = run_check();
    EXPECT_FALSE(error.empty()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_EQ(command("update_status"), kIdle) << c.name;
    EXPECT_TRUE(update_events().empty()) << c.name;
  }
  // Nothing was kept, so a repaired endpoint is asked and its package downloaded.
  publish({.version = "0.2.0"});
  // Still the application of the last case, whose two checks failed.
  EXPECT_EQ(command("update_check"), ready("0.2.0"));
}

TEST_F(UpdaterTest, AnUnreachableEndpointFails) {
  // The copy keeps the key and install path from SetUp; only the endpoint changes, to a port where
  // no server is expected to listen.
  AppContext ctx = app_->context();
  ctx.updates.endpoints = {"http://127.0.0.1:1/latest.json"};
  app_ = std::make_unique<shell::HeadlessApp>(std::move(ctx), app_handlers());
  manage_initial_states(app_->states());
  EXPECT_EQ(command("update_check"), (Json{{"refused", "failed"}}));
  EXPECT_EQ(command("update_status"), kIdle);
}

TEST(HttpClient, KeepsToItsSchemesAndItsSizeLimit) {
  testing::LoopbackServer server;
  server.serve("/body", {200, std::string(100, 'x')});
  updater::HttpRequest request;
  request.url = server.url("/body");
  request.max_body = 100;
  request.https_only = false;
  const auto reply = updater::http_get(request);
  EXPECT_TRUE(reply.received);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), 100u);

  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99.
  request.max_body = 99;
  EXPECT_FALSE(updater::http_get(request).received);
  // An https-only request never reaches a plain http server.
  request.max_body = 100;
  request.https_only = true;
  // Taken after the two requests above, which were meant to reach the server; the two below must
  // add nothing.
  const int before = server.hits("/body");
  EXPECT_FALSE(updater::http_get(request).received);
  // With https_only off, the file scheme must still be refused.
  request.url = "file:///etc/hostname";
  request.https_only = false;
  EXPECT_FALSE(updater::http_get(request).received);
  EXPECT_EQ(server.hits("/body"), before);
}

TEST_F(UpdaterTest, TheLoopWaitsEightSecondsThenSixHoursFromTheEndOfEachCheck) {
  testing::ScriptedSleep sleeps;
  publish({.version = "0.1.69"});  // the running version
  // Replaces the manifest just published with one whose answer is held until release(), so the
  // test can look at the loop in the middle of a check.
  server_.serve(
      "/latest.json",
      {200,
       std::string(Json{{"version", "0.1.69"},
                        {"platforms",
                         {{"linux-x86_64", {{"url", server_.url("/morvalen")}, {"signature", "c2ln"}}}}}}
                       .dump()),
       true});
  app_->runtime().spawn([this, &sleeps] { return update_check_loop(*app_, sleeps.sleeper()); });
  ASSERT_TRUE(sleeps.wait_for(1));
  EXPECT_EQ(manifest_hits(), 0);
  sleeps.wake(0);
  // While the check is in flight the loop does not sleep yet.
  ASSERT_TRUE(server_.wait_for_hits("/latest.json", 1));
  // Still one sleep with the check unfinished: the six hours count from the end of a check, not
  // from its start.
  EXPECT_EQ(sleeps.asked().size(), 1u);
  // One release is enough; the second round below gets its manifest without another.
  server_.release();
  ASSERT_TRUE(sleeps.wait_for(2));
  // The running version announced: no download, no event, still idle.
  EXPECT_EQ(package_hits(), 0);
  EXPECT_EQ(command("update_status"), kIdle);
  EXPECT_TRUE(update_events().empty());
  // Six hours later it asks again.
  sleeps.wake(1);
  ASSERT_TRUE(sleeps.wait_for(3));
  EXPECT_EQ(manifest_hits(), 2);
  // One wait of 8 seconds, then 6 × 3600 = 21600 after each of the two checks.
  EXPECT_EQ(sleeps.asked(),
            (std::vector<std::chrono::seconds>{std::chrono::seconds(8), std::chrono::seconds(21600),
                                               std::chrono::seconds(21600)}));
}

TEST_F(UpdaterTest, ACheckRequestedDuringTheLoopsDownloadWaitsForIt) {
  struct Case {
    const char* name;
    int package_status;
    Json answer;
    int manifests;  // asked in all
  };
  const std::vector<Case> cases = {
      // The running check stored a result: answered without asking again.
      {"ready", 200, ready("0.2.0"), 1},
      // It failed: the command runs a check of its own.
      {"failed", 500, Json{{"refused", "failed"}}, 2},
  };
  for (const auto& c : cases) {
    SetUp();
    // Declared inside the loop so that it is destroyed while this case's application still runs;
    // the next SetUp replaces that application only afterwards.
    testing::ScriptedSleep sleeps;
    const int manifests = manifest_hits(), packages = package_hits();
    publish({.version = "0.2.0", .hold = true, .package_status = c.package_status});
    app_->runtime().spawn([this, &sleeps] { return update_check_loop(*app_, sleeps.sleeper()); });
    ASSERT_TRUE(sleeps.wait_for(1));
    sleeps.wake(0);
    // The hit is counted while the answer is held, so from here on the loop's check is known to be
    // in its download.
    ASSERT_TRUE(server_.wait_for_hits("/morvalen", packages + 1)) << c.name;
    // Invoked without waiting: command() would wait for an answer that cannot come before the
    // release() further down.
    auto call = app_->invoke("main", "update_check", Json::object());
    app_->pump();
    EXPECT_FALSE(call->answered()) << c.name;
    EXPECT_EQ(command("update_status"), kIdle) << c.name;  // never waits for the check
    server_.release();
    ASSERT_TRUE(app_->pump_until([&] { return call->answered(); })) << c.name;
    const auto answer = *call->answer();
    const Json got = answer.ok ? answer.value : Json{{"refused", answer.value}};
    EXPECT_EQ(got, c.answer) << c.name;
    EXPECT_EQ(manifest_hits() - manifests, c.manifests) << c.name;
    // Each check that gets this manifest downloads once, so the same number serves for both
    // counts: 1 when ready, 2 when the command has to check for itself.
    EXPECT_EQ(package_hits() - packages, c.manifests) << c.name;
    // Lets the loop reach its next sleep before sleeps goes out of scope; otherwise it would call
    // a sleeper whose object is gone.
    ASSERT_TRUE(sleeps.wait_for(2));
  }
}

TEST_F(UpdaterTest, InstallWithNothingReadyIsNotFoundEveryTime) {
  EXPECT_EQ(command("update_install"), (Json{{"refused", "not_found"}}));
  EXPECT_EQ(command("update_install"), (Json{{"refused", "not_found"}}));
  EXPECT_EQ(command("update_status"), kIdle);
  EXPECT_EQ(testing::read_bytes(target()), bytes("old executable"));
}

TEST_F(UpdaterTest, AnInstallThatCannotBeDoneDropsThePackage) {
  struct Case {
    const char* name;
    std::string install_path;  // empty: the usual target
    bool corrupt_in_memory;    // the second signature check fails
  };
  const std::vector<Case> cases = {
      {"no such folder", "/nonexistent-morvalen-folder/morvalen", false},
      {"target is a folder", "", false},
      {"package changed after its check", "", true},
  };
  for (const auto& c : cases) {
    SetUp();
    AppContext ctx = app_->context();
    if (!c.install_path.empty()) ctx.updates.install_path = c.install_path;
    // The folder is known only to the fixture, so the case is picked by its name. If that text
    // changes in one place only, the usual target is used and the case no longer tests a folder.
    if (std::string(c.name) == "target is a folder") ctx.updates.install_path = install_dir();
    app_ = std::make_unique<shell::HeadlessApp>(std::move(ctx), app_handlers());
    manage_initial_states(app_->states());
    publish({.version = "0.2.0"});
    const int packages = package_hits();
    ASSERT_EQ(command("update_check"), ready("0.2.0")) << c.name;
    // One more byte, 15 instead of 14, breaks the match with the signature that was already
    // checked. The lock ends with this block, before the install command.
    if (c.corrupt_in_memory) {
      auto state = app_->states().get<UpdateState>();
      std::lock_guard lock(state->pending_mutex);
      std::get<PendingUpdate>(state->pending).package.push_back('!');
    }
    EXPECT_EQ(command("update_install"), (Json{{"refused", "not_found"}})) << c.name;
    // The first call fails to install and drops the package; the second finds nothing left. Both
    // give the same answer.
    EXPECT_EQ(command("update_install"), (Json{{"refused", "not_found"}})) << c.name;
    EXPECT_FALSE(app_->exit_status().has_value()) << c.name;
    EXPECT_EQ(command("update_status"), kIdle) << c.name;
    EXPECT_EQ(testing::read_bytes(target()), bytes("old executable")) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(install_dir()), fs::directory_iterator()), 1)
        << c.name << ": nothing left beside the target";
    // Dropped, so the next check downloads it again.
    EXPECT_EQ(command("update_check"), ready("0.2.0")) << c.name;
    // One download before the failed install and one after it.
    EXPECT_EQ(package_hits(), packages + 2) << c.name;
  }
}

// In a child process: the install (by the command or at exit) replaces the target and
// ends the process with its status; nothing else ends it with 0.
void install_and_end(shell::HeadlessApp& app, bool at_exit) {
  // The headless application reports the end of the process by throwing Exited. _Exit turns that
  // into a real exit status without running destructors or exit handlers, which in a forked child
  // would act on the parent's folders and on threads that do not exist there.
  try {
    if (at_exit) {
      app.request_exit(0);
      // The condition is never true, so this ends by Exited or after five seconds, and then the
      // child exits with 3.
      app.pump_until([] { return false; }, std::chrono::seconds(5));
    } else {
      app.invoke("main", "update_install", Json::object());
    }
  } catch (const shell::HeadlessApp::Exited& e) {
    std::_Exit(e.status);
  }
  std::_Exit(3);
}

TEST_F(UpdaterTest, AReadyUpdateReplacesTheExecutableAndEndsTheProcessWithZero) {
  // The "threadsafe" style would start the test program anew, with a temporary folder of its own,
  // and the target looked at below would stay unchanged.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must write the parent's folder
  for (const bool at_exit : {false, true}) {
    SetUp();
    // Different contents per round show which install wrote the target.
    publish({.version = "0.2.0", .package = at_exit ? "exit build" : "command build"});
    // Checked before the fork, so the child inherits the package in memory. The parent sees the
    // install only through the files.
    ASSERT_EQ(command("update_check"), ready("0.2.0"));
    EXPECT_EXIT(install_and_end(*app_, at_exit), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(testing::read_bytes(target()), bytes(at_exit ? "exit build" : "command build"));
    // The package carries no file mode, so the installer has to give the new file the
    // executable's.
    EXPECT_EQ(fs::status(target()).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(std::distance(fs::directory_iterator(install_dir()), fs::directory_iterator()), 1);
  }
}

TEST_F(UpdaterTest, QuittingWithNothingReadyEndsNormally) {
  // With no update to install, the exit status is recorded instead of thrown, so this can run in
  // the test process itself.
  app_->request_exit(0);
  ASSERT_TRUE(app_->pump_until([&] { return app_->exit_status().has_value(); }));
  EXPECT_EQ(*app_->exit_status(), 0);
  EXPECT_EQ(testing::read_bytes(target()), bytes("old executable"));
}

}  // namespace
}  // namespace morvalen

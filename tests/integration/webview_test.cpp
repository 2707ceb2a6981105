// The script interface, the policy and the guards in a real WebKitGTK web view.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.hpp"
#include "app/navigation.hpp"
#include "integration/test_display.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace morvalen {
// Checks what a page may and may not do through the native shell, by evaluating scripts in three
// windows named main, quick and capture that load the same probe page. The windows are made once
// for the suite and driven from the test through the GTK loop; scripts hand back text, which the
// tests compare. Two static fields reach into the app's handlers: one lifts the navigation rule,
// the other collects the links given to the system. The tests that load a foreign page into
// capture leave it there, so tests that need the probe page in that window have to come earlier.
AssetTable probe_assets();  // generated from the test pages

namespace {

using Json = nlohmann::json;

// Another program's web server on the loopback address: counts the requests it gets
// and answers each with a page that would take any event given to it.
class LoopbackServer {
 public:
  // The port is left at zero in the address, so the kernel picks a free one and getsockname reads
  // it back. If a step fails, port() stays 0 and no thread starts, which the test checks first.
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Serves one client at a time until accept fails, which the destructor brings about.
    thread_ = std::thread([this] {
      while (true) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        // The web view may open a connection ahead of a navigation it then refuses;
        // only a request sent over it counts.
        const timeval patience{2, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        char buf[2048];
        // Zero means the client closed and a negative result that it stayed silent for 2 s;
        // neither is counted. One read is enough, since the answer does not depend on what was
        // asked.
        if (::recv(client, buf, sizeof buf, 0) <= 0) {
          ::close(client);
          continue;
        }
        ++requests_;
        // There is no Content-Length: the body ends where the connection closes, as the header
        // announces.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" +
                                   std::string(kPage);
        [[maybe_unused]] auto w = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  // Shutting down the listening socket wakes the thread blocked in accept. The descriptor is
  // closed only after the join, so the thread cannot meet a reused number.
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

  // Defines the function the shell calls to deliver events and records their names. An existing
  // window.got therefore also shows that the script ran and that a delivered event would be seen.
  static constexpr const char* kPage =
      "<script>window.got = []; window.__MORVALEN_SHELL_DISPATCH__ = (n, p) => window.got.push(n);</script>";

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Fixture with one app for all tests; its static members are what the handlers and the tests
// share.
class WebViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    {
      const std::string display_error = testing::open_test_display();
      ASSERT_TRUE(display_error.empty()) << display_error;
    }
    auto handlers = app_handlers();
    // The flag is read at each navigation, so a test can let a foreign page in for a while. With
    // it off, the app's real rule decides.
    handlers.on_navigation = [](std::string_view url) { return allow_all_ || on_navigation(url); };
    // The app's own set-up is left out, and the windows come from the loop below instead.
    handlers.setup = {};
    auto states = std::make_unique<shell::StateRegistry>();
    manage_initial_states(*states);
    auto ctx = build_app_context(probe_assets());
    app_ = new shell::GtkApp(std::move(*ctx), handlers, std::move(states));
    // Takes the place of the system handler: links are noted and reported as opened, and no
    // browser starts.
    app_->set_opener([](const std::string& url) {
      opened_.push_back(url);
      return true;
    });
    for (const char* label : {"main", "quick", "capture"}) {
      shell::WindowOptions o;
      o.label = label;
      o.title = std::string("probe ") + label;
      o.path = "/index.html";
      o.width = 400;
      o.height = 300;
      ASSERT_NE(app_->create_window(o), nullptr);
    }
    // Loading needs the loop to run, which wait_for does. Without this wait a first script could
    // run before the page's own scripts.
    for (const char* label : {"main", "quick", "capture"}) {
      ASSERT_TRUE(wait_for(label, "return window.probeLoaded === true")) << label << " never loaded";
    }
  }

  // Runs a function body in a window and returns its value as text.
  static std::string run(std::string_view label, const std::string& body) {
    std::optional<std::string> result;
    bool done = false;
    app_->evaluate(label, body, [&](std::optional<std::string> r) {
      result = std::move(r);
      done = true;
    });
    // A script that has not answered within 15 s fails the test, with its text as the message. "no
    // window" stands for a missing value and equals none of the expected results.
    EXPECT_TRUE(app_->iterate_until([&] { return done; }, 15000)) << body;
    return result.value_or("no window");
  }

  static bool wait_for(std::string_view label, const std::string& body) {
    // 150 tries with 50 ms pauses make at least 7.5 s, plus the time the scripts take.
    for (int i = 0; i < 150; ++i) {
      if (run(label, body) == "true") return true;
      app_->iterate_until([] { return false; }, 50);
    }
    return false;
  }

  static inline shell::GtkApp* app_ = nullptr;
  // A test that sets this must clear it again, or the navigation rule stays off for the tests
  // after it.
  static inline bool allow_all_ = false;
  static inline std::vector<std::string> opened_;
};

// Comparing with true gives "false" also when the variable was never set, which is the case when
// the inline script did not run. Under Trusted Types, assigning a plain string to innerHTML throws
// a TypeError.
TEST_F(WebViewTest, ThePolicyBlocksInlineScriptAndTrustedTypesGuardHtml) {
  EXPECT_EQ(run("main", "return String(window.inlineRan === true)"), "false");
  EXPECT_EQ(run("main", "try { document.body.innerHTML = '<b>x</b>'; return 'assigned'; } catch (e) { return e.name; }"),
            "TypeError");
}

TEST_F(WebViewTest, WebAssemblyCompilesUnderWasmUnsafeEval) {
  // The smallest valid module: magic and version.
  EXPECT_EQ(run("main", "const m = await WebAssembly.compile(new Uint8Array([0,97,115,109,1,0,0,0])); "
                        "return String(m instanceof WebAssembly.Module)"),
            "true");
}

TEST_F(WebViewTest, LibsodiumStartsInThePage) {
  // The library's functions can be used only after its ready promise resolves. Comparing with the
  // known 32-byte hash of "abc", 64 hex digits, shows that it computes correctly and has not
  // merely loaded.
  const std::string body =
      "if (!window.sodium) return 'not loaded: ' + window.errors.join('; ');"
      "await window.sodium.ready;"
      "return window.sodium.to_hex(window.sodium.crypto_generichash(32, window.sodium.from_string('abc')));";
  EXPECT_EQ(run("main", body), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

// Run twice over one data folder by storage_twice.sh: the first run stores, the
// second finds the value.
TEST_F(WebViewTest, IndexedDbKeepsAValueAcrossRuns) {
  const char* phase = std::getenv("MORVALEN_STORAGE_PHASE");
  if (!phase) GTEST_SKIP() << "run by storage_twice.sh";
  // The store is created only in the upgrade event, which fires when the database is new. In the
  // second run it must already be there.
  const std::string open_db =
      "const db = await new Promise((ok, fail) => { const r = indexedDB.open('probe', 1);"
      "  r.onupgradeneeded = () => r.result.createObjectStore('kv'); r.onsuccess = () => ok(r.result);"
      "  r.onerror = () => fail(r.error); });";
  if (std::string(phase) == "write") {
    // Waits for the transaction to complete, not just for the put, so the value is committed
    // before the page reports it stored.
    EXPECT_EQ(run("main", open_db +
                              "await new Promise((ok, fail) => { const t = db.transaction('kv', 'readwrite');"
                              "  t.objectStore('kv').put('kept', 'k'); t.oncomplete = ok; t.onerror = fail; });"
                              "db.close(); return 'stored'"),
              "stored");
  } else {
    // A value that was lost reads as undefined and becomes the text "undefined", so the comparison
    // fails with a clear message.
    EXPECT_EQ(run("main", open_db +
                              "const v = await new Promise((ok) => { const r = db.transaction('kv').objectStore('kv')"
                              ".get('k'); r.onsuccess = () => ok(r.result); }); return String(v)"),
              "kept");
  }
}

TEST_F(WebViewTest, EachWindowMayCallOnlyItsOwnCommands) {
  const std::string info = "return JSON.stringify(await window.__MORVALEN_SHELL__.invoke('platform_info', {}))";
  for (const char* label : {"main", "quick", "capture"}) {
    EXPECT_EQ(run(label, info), R"({"os":"windows","version":"0.1.69"})") << label;
  }
  // Only an error text with "not allowed" counts as refused. A command that was let through and
  // then failed for its own reasons still counts as answered, so the test looks at permission
  // alone.
  const std::string hide =
      "try { await window.__MORVALEN_SHELL__.invoke('quick_hide', {}); return 'answered'; } "
      "catch (e) { return typeof e === 'string' && e.includes('not allowed') ? 'refused' : 'answered'; }";
  EXPECT_EQ(run("main", hide), "refused");
  EXPECT_EQ(run("quick", hide), "answered");
  // An unknown command must reject with a string, the same kind of error the refusal above gives.
  EXPECT_EQ(run("main", "try { await window.__MORVALEN_SHELL__.invoke('no_such', {}); return 'answered'; } "
                        "catch (e) { return typeof e; }"),
            "string");
  // A frozen object keeps page scripts from swapping its functions, and the label tells a page
  // which window it is in.
  EXPECT_EQ(run("main", "return String(Object.isFrozen(window.__MORVALEN_SHELL__) && "
                        "window.__MORVALEN_SHELL__.label === 'main')"),
            "true");
}

TEST_F(WebViewTest, EventsFromAnyThreadReachTheMainPageAndMissingWindowsDropThem) {
  // The main thread sits in join() without running its loop, so emit has to return without waiting
  // for that loop. The event for main is delivered later, while wait_for iterates; the one for the
  // missing window must do no harm.
  std::thread worker([] {
    app_->emit("main", "ssh:list-request", Json{{"requestId", 7}});
    app_->emit("nowhere", "ssh:list-request", Json{{"requestId", 8}});
  });
  worker.join();
  ASSERT_TRUE(wait_for("main", "return String(window.received.some(r => r.name === 'ssh:list-request' && "
                               "r.payload.requestId === 7))"));
}

TEST_F(WebViewTest, PagesMayExchangeOnlyTheQuickEvents) {
  EXPECT_EQ(run("quick", "await window.__MORVALEN_SHELL__.emitTo('main', 'quick:query', {q: 'git'}); return 'sent'"),
            "sent");
  ASSERT_TRUE(wait_for("main", "return String(window.received.some(r => r.name === 'quick:query' && r.payload.q === 'git'))"));
  // The same call that worked for quick:query, with a native event's name: a page must not be able
  // to pass such an event off as the shell's.
  const std::string forged =
      "try { await window.__MORVALEN_SHELL__.emitTo('main', 'ssh:list-request', {requestId: 1}); return 'sent'; } "
      "catch (e) { return 'refused'; }";
  EXPECT_EQ(run("quick", forged), "refused");
  // The event's name alone is not enough: main may not send quick:query to itself.
  EXPECT_EQ(run("main", "try { await window.__MORVALEN_SHELL__.emitTo('main', 'quick:query', {}); return 'sent'; } "
                        "catch (e) { return 'refused'; }"),
            "refused");
  EXPECT_EQ(run("capture", "try { await window.__MORVALEN_SHELL__.listen('x', () => {}); return 'listening'; } "
                           "catch (e) { return 'refused'; }"),
            "refused");
  EXPECT_EQ(run("capture", "return String(window.__MORVALEN_SHELL__.notification === undefined)"), "true");
  EXPECT_EQ(run("main", "return String(await window.__MORVALEN_SHELL__.notification.isPermissionGranted())"), "true");
}

TEST_F(WebViewTest, LinksLeavingTheAppOpenInTheSystemHandlerAndThePageStays) {
  opened_.clear();
  // Four links are clicked but three are expected: the plain http one goes nowhere, while https,
  // mailto and the new-window link reach the opener, in click order.
  run("main",
      "for (const href of ['https://example.com/help', 'http://example.com/plain', 'mailto:a@example.com']) {"
      "  const a = document.createElement('a'); a.href = href; document.body.append(a); a.click(); }"
      "const t = document.createElement('a'); t.href = 'https://example.com/popup'; t.target = '_blank';"
      "document.body.append(t); t.click(); return 'clicked'");
  app_->iterate_until([] { return opened_.size() >= 3; }, 5000);
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/help", "mailto:a@example.com",
                                               "https://example.com/popup"}));
  // Gives a navigation that was wrongly let through time to change the location before it is
  // checked.
  app_->iterate_until([] { return false; }, 300);
  EXPECT_EQ(run("main", "return location.href"), "morvalen://localhost/index.html");
}

TEST_F(WebViewTest, APageFileIsSavedThroughTheSaveDialogOnTheDownloadsFolder) {
  const std::filesystem::path folder = std::filesystem::path(std::getenv("HOME")) / "Downloads";
  const std::filesystem::path saved = folder / "kit.txt";
  // Another program plays the user: once the dialog is up it accepts what it offers.
  ASSERT_EQ(std::system("(for i in $(seq 1 150); do "
                        "w=$(xdotool search --name '^Guardar archivo$' 2>/dev/null | head -n1); "
                        "if [ -n \"$w\" ]; then sleep 0.5; xdotool windowfocus --sync \"$w\" key Return; exit 0; fi; "
                        "sleep 0.1; done) >/dev/null 2>&1 &"),
            0);
  // The suggested name tries to climb out of the folder. Only its last part may be used, so the
  // file belongs in Downloads and none may appear one level up.
  run("main",
      "const a = document.createElement('a');"
      "a.href = URL.createObjectURL(new Blob(['kit body'], {type: 'text/plain'}));"
      "a.download = '../kit.txt'; document.body.append(a); a.click(); return 'clicked'");
  std::error_code ec;
  // Waits for the full 8 bytes of "kit body", not just for the file, which may exist before it is
  // written. The error code overloads keep a missing file from throwing.
  ASSERT_TRUE(app_->iterate_until(
      [&] { return std::filesystem::exists(saved, ec) && std::filesystem::file_size(saved, ec) == 8; }, 20000))
      << "nothing saved in " << folder;
  std::ifstream in(saved);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "kit body");
  EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "kit.txt", ec));
  EXPECT_EQ(run("main", "return location.href"), "morvalen://localhost/index.html");
}

TEST_F(WebViewTest, APageFromAnotherOriginMayCallNothing) {
  // Has to be set before the load, since the normal rule would refuse this address.
  allow_all_ = true;
  app_->load_html("capture", "<p>elsewhere</p>", "https://elsewhere.example/");
  app_->iterate_until([] { return false; }, 500);  // a script sent in mid-load may never be answered
  ASSERT_TRUE(wait_for("capture", "return String(location.host === 'elsewhere.example')"));
  EXPECT_EQ(run("capture", "return String(window.__MORVALEN_SHELL__ === undefined)"), "true");
  // Skips the missing script object and posts straight to WebKit's message handler. The capture
  // window may call platform_info from the app's own page, so a refusal here comes from the page's
  // origin and not from the command.
  EXPECT_EQ(run("capture",
                "const r = await window.webkit.messageHandlers.morvalen.postMessage("
                "JSON.stringify({op: 'invoke', cmd: 'platform_info', args: {}})); return JSON.parse(r).ok ? 'answered' : 'refused'"),
            "refused");
  allow_all_ = false;
}

// "morvalen.localhost" is a loopback name, so any local program may listen there on
// some port: such a page is never loaded into a window, and a page from elsewhere
// that is in one anyway gets none of the native events.
TEST_F(WebViewTest, APageOfALocalServerOnTheAppsHostNameIsNotLoadedAndGetsNoEvents) {
  LoopbackServer server;
  ASSERT_NE(server.port(), 0);
  const std::string url = "http://morvalen.localhost:" + std::to_string(server.port()) + "/";
  // Asks the rule directly first; the two scripts below then try the same address as a navigation
  // and as a new window.
  EXPECT_FALSE(on_navigation(url));
  opened_.clear();
  run("main", "location.href = " + Json(url).dump() + "; return 'sent'");
  run("main", "const a = document.createElement('a'); a.href = " + Json(url).dump() +
                  "; a.target = '_blank'; document.body.append(a); a.click(); return 'clicked'");
  // That nothing happens cannot be waited for, so both attempts get 1.5 s to reach the server. The
  // empty list checked below shows that the address was not handed to the system either.
  app_->iterate_until([] { return false; }, 1500);
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(run("main", "return location.href"), "morvalen://localhost/index.html");
  EXPECT_TRUE(opened_.empty());

  allow_all_ = true;
  // Puts the page in the window under the server's address without a request to it, as if it had
  // got there anyway.
  app_->load_html("capture", LoopbackServer::kPage, url);
  app_->iterate_until([] { return false; }, 500);
  ASSERT_TRUE(wait_for("capture", "return String(Array.isArray(window.got))"));
  // The event for main is sent second and serves as a marker: once it has arrived, events are
  // being delivered, and an empty list in capture means its own was withheld.
  app_->emit("capture", "ssh:list-request", Json{{"requestId", 1}});
  app_->emit("main", "ssh:list-request", Json{{"requestId", 2}});
  ASSERT_TRUE(wait_for("main", "return String(window.received.some(r => r.payload.requestId === 2))"));
  EXPECT_EQ(run("capture", "return String(window.got.length)"), "0");
  allow_all_ = false;
}

// Texts from outside may hold bytes that are not UTF-8: the page gets U+FFFD for
// each, and the app goes on.
TEST_F(WebViewTest, AnEventTextThatIsNotUtf8ArrivesWithReplacementCharacters) {
  // The hex escape ends at the slash, so the text holds exactly one invalid byte, 0xFF, and the
  // page should see exactly one replacement character.
  app_->emit("main", "ssh:list-request", Json{{"requestId", 30}, {"app", "/opt/x\xff/ssh"}});
  ASSERT_TRUE(wait_for("main", "return String(window.received.some(r => r.payload.requestId === 30 && "
                               "r.payload.app === '/opt/x\\uFFFD/ssh'))"));
}

}  // namespace
}  // namespace morvalen

// The display is opened in the fixture and not here, so listing the tests works without one.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

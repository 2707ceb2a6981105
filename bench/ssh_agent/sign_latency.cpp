// Sign latency of this program's SSH agent through the page that holds the key: the app's main
// page (the product's App and SDK, built as the desktop test page) in a WebKitGTK window, signed
// up with the local account service, its passwords space holding an Ed25519 key; the agent asks
// it for the list and the signature of every request, as in the app. Beside it OpenSSH's
// ssh-agent holds the same key. Requests go over one connection to each, interleaved so both see
// the same machine; the approval is given once with "remember". Run by run.sh beside it:
//
//   sign_latency [requests [target ratio]]   (its environment from run.sh)
//
// Exits 1 when the ratio of the medians is over the target (1.5, see README).
#include <gtk/gtk.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "context/policy.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "ssh_agent/scripted_front_end.hpp"

namespace morvalen {
AssetTable desktop_pages_assets();
}

namespace {

using morvalen::ssh_agent::Bytes;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class PageHost {
 public:
  bool start(const std::string& service) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("needs a display");
    auto states = std::make_unique<morvalen::shell::StateRegistry>();
    morvalen::manage_initial_states(*states);
    const morvalen::AssetTable assets = morvalen::desktop_pages_assets();
    auto ctx = morvalen::build_app_context(assets);
    if (!ctx) return fail("no app context");
    const std::string ws = "ws" + service.substr(4);
    ctx->html_policy =
        morvalen::production_policy({service, ws, service, service, service, service}, assets.script_hashes);
    ctx->updates.endpoints = {};
    app_ = new morvalen::shell::GtkApp(std::move(*ctx), morvalen::app_handlers(), std::move(states));
    app_->start();
    if (!app_->iterate_until([this] { return app_->window("main") != nullptr; }, 10000)) return fail("no main window");
    if (!wait_for("return window.__app?.ready() === true", 30000)) return fail("the page never loaded");
    if (run("return window.__app.service()") != service) {
      run("localStorage.setItem('e2e.service', " + Json(service).dump() + "); location.reload(); return 'ok';");
      settle(500);
      if (!wait_for("return window.__app?.ready() === true && window.__app.service() === " + Json(service).dump(), 30000)) {
        return fail("the page never loaded with the service");
      }
    }
    return true;
  }

  std::string run(const std::string& body) {
    std::optional<std::string> result;
    bool done = false;
    app_->evaluate("main", body, [&](std::optional<std::string> r) {
      result = std::move(r);
      done = true;
    });
    app_->iterate_until([&] { return done; }, 60000);
    return result.value_or("no answer");
  }

  bool wait_for(const std::string& body, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      if (run(body) == "true") return true;
      settle(50);
    }
    return false;
  }

  void settle(int ms) { app_->iterate_until([] { return false; }, ms); }
  // The main loop turns as gtk_main turns it, sleeping until a source is ready (iterate_until
  // naps a millisecond when idle), while the page answers the agent; the worker wakes it when done.
  static void serve_until(const std::atomic<bool>& done) {
    while (!done.load()) g_main_context_iteration(nullptr, TRUE);
  }
  static void finished(std::atomic<bool>& done) {
    done = true;
    g_main_context_wakeup(nullptr);
  }

  static bool fail(const std::string& why) {
    std::cerr << why << "\n";
    return false;
  }

 private:
  morvalen::shell::GtkApp* app_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  const double target = argc > 2 ? std::atof(argv[2]) : 1.5;
  const std::string service = env("MORVALEN_TEST_SERVICE"), key_file = env("MORVALEN_BENCH_KEY"),
                    theirs_path = env("MORVALEN_BENCH_OPENSSH_SOCK");
  if (service.empty() || key_file.empty() || theirs_path.empty()) return PageHost::fail("run by run.sh"), 2;
  if (sodium_init() < 0) return 2;
  const std::string password = "correct horse battery staple";

  PageHost page;
  if (!page.start(service)) return 2;
  const std::string signed_up = page.run("try { return await window.__app.signUp('bench@example.com', " + Json(password).dump() +
                                         "); } catch (e) { return 'error: ' + e?.name + ' ' + e?.message; }");
  if (signed_up != "unlocked") return PageHost::fail("sign-up: " + signed_up), 2;
  const std::string pub = page.run("try { return await window.__app.addSshKey('bench', '', " + Json(password).dump() + ", " +
                                   Json(read_text(key_file)).dump() + "); } catch (e) { return 'error: ' + e?.name + ' ' + e?.message; }");
  if (pub.rfind("ssh-ed25519 ", 0) != 0) return PageHost::fail("key: " + pub), 2;
  Bytes blob;
  {
    const std::string b64 = pub.substr(12, pub.find(' ', 12) - 12);
    blob.resize(b64.size());
    std::size_t len = 0;
    sodium_base642bin(blob.data(), blob.size(), b64.data(), b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    blob.resize(len);
  }
  // Switched on from its settings page, as a user does.
  page.run("location.hash = '#/ajustes/ssh'; return 'ok';");
  if (!page.wait_for("const s = document.querySelector('[role=switch]'); return !!s && !s.disabled", 20000)) {
    return PageHost::fail("no agent switch"), 2;
  }
  page.run("document.querySelector('[role=switch]').click(); return 'ok';");
  if (!page.wait_for("return document.body.innerText.includes('Agente SSH activado')", 20000)) return PageHost::fail("agent not on"), 2;

  const std::string ours_path = env("XDG_RUNTIME_DIR") + "/orvendal.morvalen.desktop.ssh-agent.sock";
  morvalen::testing::AgentClient ours(ours_path), theirs(theirs_path);
  if (!ours.connected() || !theirs.connected()) return PageHost::fail("could not reach both agents"), 2;

  const Bytes data(64, 0x5A);  // about what ssh signs: a session hash and a little more
  const Bytes request = morvalen::testing::sign_request(blob, data);
  const std::vector<std::uint8_t> key_pub(blob.end() - 32, blob.end());
  auto timed = [&](morvalen::testing::AgentClient& client) {
    const auto start = Clock::now();
    const auto reply = client.call(request);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    const auto sig = reply ? morvalen::testing::parse_signature(*reply) : std::nullopt;
    if (!sig || crypto_sign_verify_detached(sig->data(), data.data(), data.size(), key_pub.data()) != 0) return -1.0;
    return us;
  };

  // The first request waits for the approval, given with "remember" in the dialog.
  std::atomic<bool> done{false};
  double first = 0;
  std::thread approval([&] {
    first = timed(ours);
    PageHost::finished(done);
  });
  const bool asked = page.wait_for("return !!document.querySelector('[role=dialog] input[type=checkbox]')", 20000);
  if (asked) {
    page.run("document.querySelector('[role=dialog] input[type=checkbox]').click(); "
             "document.querySelector('[role=dialog] .mv-btn--primary').click(); return 'ok';");
  }
  PageHost::serve_until(done);
  approval.join();
  if (!asked || first < 0) return PageHost::fail("the approved request did not sign"), 1;

  // A list request is one page round trip with no signing: what the hop itself costs.
  const Bytes list = morvalen::testing::request_identities();
  auto listed = [&] {
    const auto start = Clock::now();
    const auto reply = ours.call(list);
    const auto ids = reply ? morvalen::testing::parse_identities(*reply) : std::nullopt;
    return ids && ids->size() == 1 ? std::chrono::duration<double, std::micro>(Clock::now() - start).count() : -1.0;
  };
  std::vector<double> ours_us, theirs_us, list_us;
  bool failed = false;
  done = false;
  std::thread worker([&] {
    for (int i = 0; i < 20 && !failed; ++i) failed = timed(ours) < 0 || timed(theirs) < 0;  // warm-up
    for (int i = 0; i < requests && !failed; ++i) {
      const double a = timed(ours), b = timed(theirs);
      failed = a < 0 || b < 0;
      ours_us.push_back(a);
      theirs_us.push_back(b);
      if (i % 4 == 0) list_us.push_back(listed());
      failed = failed || list_us.back() < 0;
    }
    PageHost::finished(done);
  });
  PageHost::serve_until(done);
  worker.join();
  if (failed) return PageHost::fail("a signature failed after " + std::to_string(ours_us.size()) + " requests"), 1;

  const double m_ours = median(ours_us), m_theirs = median(theirs_us), ratio = m_ours / m_theirs;
  std::printf("%d sign requests, one connection each, the key in the page's passwords space\n", requests);
  std::printf("morvalen agent + page median: %.1f us (min %.1f)\n", m_ours, *std::min_element(ours_us.begin(), ours_us.end()));
  std::printf("  one page round trip alone (a list request): %.1f us (min %.1f)\n", median(list_us), *std::min_element(list_us.begin(), list_us.end()));
  std::printf("openssh ssh-agent median: %.1f us (min %.1f)\n", m_theirs, *std::min_element(theirs_us.begin(), theirs_us.end()));
  std::printf("ratio: %.2f (target %.2f)\n", ratio, target);
  std::fflush(stdout);
  // The window and its web process go with this process.
  std::_Exit(ratio <= target ? 0 : 1);
}

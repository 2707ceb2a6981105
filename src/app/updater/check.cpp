/*
 * Runs one update check, from the manifest to a stored package. check_for_update holds check_lock
 * for its whole length, so checks run one after another, while pending_mutex is held just for the
 * short look at pending. Both transfers run on the blocking pool, and read_manifest_reply turns
 * the first kind of reply into a release or an error text. A downloaded package goes to
 * store_checked_package, where its signature decides between ready and rejected. A failure before
 * that step leaves pending idle, so a later check starts over.
 */
#include "app/updater/check.hpp"

#include <optional>

#include "app/states.hpp"
#include "app/updater/http_client.hpp"
#include "app/updater/package_signature.hpp"
#include "app/updater/release_manifest.hpp"
#include "app/updater/update_status.hpp"
#include "app/updater/version_differs.hpp"
#include "common/url.hpp"

// g++ 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvalen {
namespace {

// Upper bounds for the reply bodies, 1 MiB for a manifest and 512 MiB for a package; http_get
// fails a transfer that goes over.
constexpr std::size_t kMaxManifest = 1 << 20;
constexpr std::size_t kMaxPackage = std::size_t{512} << 20;

// Takes over a lock that is already held and only releases it: the constructor does not lock,
// because acquiring needs a co_await, which a constructor cannot do.
class HeldLock {
 public:
  explicit HeldLock(shell::AsyncLock& lock) : lock_(lock) {}
  ~HeldLock() { lock_.unlock(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  shell::AsyncLock& lock_;
};

struct Endpoint {
  std::string url;
  bool https_only;  // an https endpoint never leads to a plain http download
};

std::string user_agent(const AppContext& ctx) {
  return "User-Agent: " + ctx.product_name + "/" + ctx.version;
}

// Redirects are followed inside http_get, so a 3xx that still arrives here, such as 304, counts as
// a failure.
bool success(long status) { return status >= 200 && status < 300; }

// Requests are built outside the coroutines: g++ 12 mishandles initializer lists of
// strings inside a coroutine frame.
updater::HttpRequest make_request(const AppContext& ctx, std::string url, const char* accept,
                                  std::size_t max_body, bool https_only) {
  updater::HttpRequest request;
  request.url = std::move(url);
  request.headers.push_back(std::string("Accept: ") + accept);
  request.headers.push_back(user_agent(ctx));
  request.max_body = max_body;
  request.https_only = https_only;
  return request;
}

// Either release is set or error says why it is not.
struct Fetched {
  std::optional<updater::Release> release;
  std::string error;
};

Fetched read_manifest_reply(const updater::HttpReply& reply) {
  Fetched out;
  if (!reply.received) {
    out.error = reply.error;
  } else if (!success(reply.status)) {
    out.error = "Manifest request failed with status: " + std::to_string(reply.status);
  } else {
    const std::string_view text(reinterpret_cast<const char*>(reply.body.data()),
                                reply.body.size());
    out.release = updater::parse_release_manifest(text);
    if (!out.release) out.error = "the release manifest could not be read";
  }
  return out;
}

asio::awaitable<Fetched> fetch_manifest(shell::AppHandle& app, const Endpoint& endpoint) {
  const auto request = make_request(app.context(), endpoint.url, "application/json", kMaxManifest,
                                    endpoint.https_only);
  // The request is captured by reference; it lives in this coroutine's frame, which stays
  // suspended until the blocking call has returned.
  const auto reply =
      co_await app.runtime().run_blocking([&request] { return updater::http_get(request); });
  co_return read_manifest_reply(reply);
}

// A package whose signature fails is refused for the rest of the run.
void store_checked_package(shell::AppHandle& app, UpdateState& state, updater::Release release,
                           std::vector<std::uint8_t> package) {
  const auto& settings = app.context().updates;
  const updater::SignatureRules rules{settings.pubkey, release.version,
                                      settings.require_signed_version};
  // The check reads the version and signature out of release, so release and package are moved
  // only after it has passed.
  if (!updater::package_signature_valid(rules, release.signature, package)) {
    emit_update_status(app, state, UpdateState::Rejected{});
    return;
  }
  PendingUpdate ready;
  ready.release = std::move(release);
  ready.package = std::move(package);
  emit_update_status(app, state, std::move(ready));
}

}  // namespace

asio::awaitable<std::string> check_for_update(shell::AppHandle& app) {
  const auto state = app.states().get<UpdateState>();
  if (!state) co_return std::string();
  co_await state->check_lock.lock();
  // Built only once the lock has been acquired; from here on each co_return releases it.
  HeldLock held(state->check_lock);
  {
    // This scope ends before the next co_await: a std::mutex must be unlocked by the thread that
    // locked it, and a coroutine may resume on another.
    std::lock_guard lock(state->pending_mutex);
    if (!std::holds_alternative<UpdateState::Idle>(state->pending)) co_return std::string();
  }

  const AppContext& ctx = app.context();
  const auto running = parse_semver(ctx.version);
  if (!running) co_return std::string("the running version is not a semantic version");
  if (ctx.updates.pubkey.empty()) co_return std::string("no update key is configured");
  std::vector<Endpoint> endpoints;
  for (const auto& text : ctx.updates.endpoints) {
    const auto url = parse_url(text);
    // The whole list is checked before the first request, so one bad address stops the check even
    // when the others are good.
    if (!url || (url->scheme != "https" && url->scheme != "http")) {
      co_return "the update endpoint is not an http(s) address: " + text;
    }
    endpoints.push_back(Endpoint{url->href(), url->scheme == "https"});
  }
  if (endpoints.empty()) co_return std::string("no update endpoint is configured");

  // The first endpoint that answers with a manifest decides.
  Fetched fetched;
  // Points into endpoints, which must not grow or move from here on. It is set whenever a release
  // was found, so it is not null at the download.
  const Endpoint* source = nullptr;
  for (const auto& endpoint : endpoints) {
    fetched = co_await fetch_manifest(app, endpoint);
    if (fetched.release) {
      source = &endpoint;
      break;
    }
  }
  // With several endpoints failing, the error is that of the last one tried.
  if (!fetched.release) co_return fetched.error;
  updater::Release release = std::move(*fetched.release);
  const auto offered = parse_semver(release.version);
  if (!offered) co_return "the offered version is not a semantic version: " + release.version;
  // No new version is a success with empty text; pending stays idle.
  if (!updater::version_differs(*running, *offered)) co_return std::string();

  // The download keeps the protocol rule of the endpoint that supplied the manifest, not that of
  // the first in the list.
  const auto request =
      make_request(ctx, release.url, "application/octet-stream", kMaxPackage, source->https_only);
  auto reply =
      co_await app.runtime().run_blocking([&request] { return updater::http_get(request); });
  if (!reply.received) co_return "Download failed: " + reply.error;
  if (!success(reply.status)) {
    co_return "Download request failed with status: " + std::to_string(reply.status);
  }

  store_checked_package(app, *state, std::move(release), std::move(reply.body));
  co_return std::string();
}

}  // namespace morvalen

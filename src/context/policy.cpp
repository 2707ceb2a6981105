/*
 * Assembles the Content-Security-Policy value for HTML answers as one string. Both variants start
 * from default-src 'none', so a fetch type without its own directive is blocked, and both build
 * connect-src from the same service list. The result depends only on the arguments, so a changed
 * origin or hash list needs a new call.
 */
#include "context/policy.hpp"

#include <algorithm>

#include "deployment.hpp"

namespace morvalen {
namespace {

// In the local profile several services share one origin; each is listed once.
void add_unique(std::vector<std::string>& list, const std::string& origin) {
  // Compares the exact text, so one origin spelled in two ways would be listed twice.
  if (std::find(list.begin(), list.end(), origin) == list.end()) list.push_back(origin);
}

std::string join(const std::vector<std::string>& sources) {
  std::string out;
  for (const auto& s : sources) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

std::vector<std::string> service_sources(const ServiceOrigins& o, std::vector<std::string> start = {}) {
  for (const auto* s : {&o.api, &o.websocket, &o.cognito, &o.pwned, &o.fastmail, &o.attachments}) {
    add_unique(start, *s);
  }
  return start;
}

}  // namespace

ServiceOrigins deployment_service_origins() {
  // Filled by position: the order must follow the struct's fields, as swapped strings would still
  // compile.
  return {deployment::kApiOrigin,     deployment::kWsOrigin,       deployment::kCognitoOrigin,
          deployment::kPwnedOrigin,   deployment::kFastmailOrigin, deployment::kAttachmentsOrigin};
}

std::string production_policy(const ServiceOrigins& origins, std::span<const std::string_view> script_hashes,
                              std::span<const std::string_view> page_hashes) {
  std::string script_src = "'self' 'wasm-unsafe-eval'";
  // Each hash goes in as it stands, so it must already carry its single quotes.
  for (auto h : script_hashes) (script_src += ' ') += h;
  for (auto h : page_hashes) (script_src += ' ') += h;
  return "default-src 'none'; script-src " + script_src +
         "; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; connect-src " +
         join(service_sources(origins)) +
         "; worker-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
         "object-src 'none'; require-trusted-types-for 'script'; trusted-types default";
}

std::string development_policy(const ServiceOrigins& origins) {
  // The local addresses come first, and a service origin equal to one of them is not added again.
  const auto connect = service_sources(
      origins, {"ws://localhost:1420", "http://localhost:8787", "ws://localhost:8787"});
  return "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; font-src 'self'; connect-src " +
         join(connect) +
         "; worker-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
         "object-src 'none'";
}

}  // namespace morvalen

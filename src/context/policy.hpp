#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvalen {

// The service origins the page may connect to, in their fixed order.
struct ServiceOrigins {
  std::string api;          // https
  std::string websocket;    // wss
  std::string cognito;      // https
  std::string pwned;        // https
  std::string fastmail;     // https
  std::string attachments;  // https
};

ServiceOrigins deployment_service_origins();

// The policy header value. Production: the script hashes (global list, then the
// page's own) follow 'self' 'wasm-unsafe-eval'. Development: inline styles, the dev
// server's websocket and the local service, no trusted types.
std::string production_policy(const ServiceOrigins& origins, std::span<const std::string_view> script_hashes,
                              std::span<const std::string_view> page_hashes = {});
std::string development_policy(const ServiceOrigins& origins);

}  // namespace morvalen

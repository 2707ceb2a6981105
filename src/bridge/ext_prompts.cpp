#include "bridge/ext_protocol.hpp"

namespace morvalen::bridge {

// Pairing and sign-in need the user's answer through the page; until that path
// exists the desktop refuses both without asking.
asio::awaitable<Outcome> handle_pair(ExtBridgeState&, BridgeConnection&, const std::string&,
                                     const Json&) {
  co_return Outcome::error("unsupported");
}

asio::awaitable<Outcome> handle_signin(ExtBridgeState&, BridgeConnection&, const std::string&,
                                       const Json&) {
  co_return Outcome::error("unsupported");
}

}  // namespace morvalen::bridge

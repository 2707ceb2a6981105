/*
 * Answers one bridge message: first by the handler that needs no waiting, and otherwise by
 * awaiting pairing or sign-in and wrapping the outcome for the request's id.
 */
#include "bridge/ext_protocol.hpp"

namespace morvalen::bridge {

asio::awaitable<BridgeResult> handle_bridge_message(ExtBridgeState& state,
                                                    BridgeConnection& connection,
                                                    const Json& message) {
  if (auto now = handle_bridge_message_now(state, connection, message)) co_return std::move(*now);
  const std::uint64_t id = message.at("id").get<std::uint64_t>();
  // Copied before the waits, so later changes to the connection don't affect this request. The
  // origin must be set by now.
  const std::string origin = *connection.origin;
  // Plain statements around co_await: GCC 12 mishandles it inside a conditional
  // expression.
  std::optional<Outcome> outcome;
  if (type_of(message) == "pair") {
    outcome = co_await handle_pair(state, connection, origin, message);
  } else {
    outcome = co_await handle_signin(state, connection, origin, message);
  }
  BridgeResult result = finish_request(connection, id, std::move(*outcome));
  co_return result;
}

}  // namespace morvalen::bridge

#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/ext_bridge_state.hpp"

namespace morvalen::bridge {

using Json = nlohmann::json;

inline constexpr std::uint64_t kMaxRequestId = (std::uint64_t{1} << 53) - 1;
inline constexpr std::string_view kEnrollAadLabel = "tavimoro/v1/desktop/ext-unlock/";

// What one connection knows of its extension.
struct BridgeConnection {
  std::optional<std::string> origin;  // set by the hello, never changed afterwards
  std::optional<std::string> nonce;   // the pending challenge
  std::uint8_t bad_signatures = 0;
  std::shared_ptr<std::atomic<bool>> hello_done = std::make_shared<std::atomic<bool>>(false);
};

struct BridgeResult {
  enum class Kind { no_reply, reply, reply_then_close, close };
  Kind kind = Kind::close;
  Json body;
};

// A handler's outcome: the reply object, or one of the protocol's error codes.
struct Outcome {
  std::optional<Json> reply;
  std::string_view code;
  static Outcome ok(Json reply) { return {std::move(reply), {}}; }
  static Outcome error(std::string_view code) { return {std::nullopt, code}; }
};

// The protocol's codes for a space key that is not held and a pairing not made.
std::string_view key_error_code(KeyError e);
std::string_view pairing_error_code(PairingError e);

// A message's "t", empty when it has none.
std::string_view type_of(const Json& message);

// The connection's challenge, taken: each one serves a single signed request.
std::optional<std::string> take_nonce(BridgeConnection& connection);

// The Firefox extension's id and "chrome-extension://<id>/" of each Chromium id.
std::vector<std::string> allowed_origins();

// The dispatcher. Requests that wait for the user are awaited here.
asio::awaitable<BridgeResult> handle_bridge_message(ExtBridgeState& state,
                                                    BridgeConnection& connection,
                                                    const Json& message);

// The part that never waits: nullopt for the kinds that ask the user (pair, signin).
std::optional<BridgeResult> handle_bridge_message_now(ExtBridgeState& state,
                                                      BridgeConnection& connection,
                                                      const Json& message);

// The reply for a request's outcome (with the bad-signature count).
BridgeResult finish_request(BridgeConnection& connection, std::uint64_t id, Outcome outcome);

// The field readers: a string of 1..max bytes without a line feed; a base64url
// string (no fill, zero trailing bits) that decodes to at most max bytes.
std::optional<std::string> read_text_field(const Json& request, std::string_view key,
                                           std::size_t max);
std::optional<std::string> read_b64url_field(const Json& request, std::string_view key,
                                             std::size_t max);
std::optional<std::vector<std::uint8_t>> decode_b64url(std::string_view text, std::size_t max);

Outcome handle_status(ExtBridgeState& state, BridgeConnection& connection,
                      const std::string& origin, const Json& request);
Outcome handle_enroll(ExtBridgeState& state, BridgeConnection& connection,
                      const std::string& origin, const Json& request);
Outcome handle_unlock(ExtBridgeState& state, BridgeConnection& connection,
                      const std::string& origin, const Json& request);
Outcome handle_revoke(ExtBridgeState& state, BridgeConnection& connection,
                      const std::string& origin, const Json& request);

// The requests that ask the user; answered in ext_prompts.cpp.
asio::awaitable<Outcome> handle_pair(ExtBridgeState& state, BridgeConnection& connection,
                                     const std::string& origin, const Json& request);
asio::awaitable<Outcome> handle_signin(ExtBridgeState& state, BridgeConnection& connection,
                                       const std::string& origin, const Json& request);

}  // namespace morvalen::bridge

// Frames from an extension, read as the bridge reads them and handed to its dispatcher.
// The first byte picks whether the hello was already taken; the rest is a stream of
// frames on one connection.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bridge/ext_bridge_state.hpp"
#include "bridge/ext_protocol.hpp"
#include "bridge/frame.hpp"

namespace {

using namespace morvalen;
using namespace morvalen::bridge;

// Keeps the bridge off the disk: loading gives a default value and every save reports success.
class MemoryStore final : public PairingStore {
 public:
  Loaded load() override { return {}; }
  Status save(std::span<const std::uint8_t>) override { return kStatusOk; }
};

// Drops every notification, so requests that would prompt the user simply stay unanswered.
class NoNotifier final : public ExtBridgeNotifier {
 public:
  void pair_request(std::uint64_t, const std::string&) override {}
  void pair_cancel(std::uint64_t) override {}
  void pairings_changed() override {}
  void signin_request(std::uint64_t, const std::string&, const std::string&, bool) override {}
  void signin_cancel(std::uint64_t) override {}
};

// Built on first use and shared by all later inputs, so changes made by one input can carry over
// to the next. It is never deleted, which avoids running its destructor at exit.
ExtBridgeState& state() {
  static ExtBridgeState* s = [] {
    auto* st = new ExtBridgeState(std::make_unique<MemoryStore>(), std::make_shared<NoNotifier>());
    // Two distinct fixed 32-byte keys, filled with 1 and 2, put the state in its unlocked
    // condition.
    st->set_unlocked_keys("user", SecureBuffer(std::vector<std::uint8_t>(32, 1)),
                          SecureBuffer(std::vector<std::uint8_t>(32, 2)));
    return st;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  BridgeConnection connection;
  // An odd first byte presets the origin; with an even one the frames start on a fresh connection.
  if (data[0] & 1) connection.origin = allowed_origins().front();
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (rest.size() >= kFrameHeaderBytes) {
    const auto length = frame_length(rest.first<kFrameHeaderBytes>());
    // A frame whose body is cut short ends the input, since subspan past the end would be
    // undefined.
    if (!length || rest.size() - kFrameHeaderBytes < *length) break;
    const auto body = rest.subspan(kFrameHeaderBytes, *length);
    rest = rest.subspan(kFrameHeaderBytes + *length);
    const auto message = parse_frame_body(body);
    if (!message) break;
    const auto result = handle_bridge_message_now(state(), connection, *message);
    if (!result) continue;  // a request that asks the user
    if (result->kind == BridgeResult::Kind::reply ||
        result->kind == BridgeResult::Kind::reply_then_close) {
      (void)encode_frame(result->body.dump());
    }
    // Frames after a close are left unhandled, as nothing more is read from a closed connection.
    if (result->kind == BridgeResult::Kind::close ||
        result->kind == BridgeResult::Kind::reply_then_close) {
      break;
    }
  }
  return 0;
}

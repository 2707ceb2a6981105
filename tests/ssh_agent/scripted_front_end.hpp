/*
 * Gives the agent tests both ends of a conversation: a front end that receives the agent's
 * requests and a blocking socket client that plays the SSH program. The front end answers through
 * the state handed to attach(), so attach() must come before the first request that needs an
 * answer. Its mode fields choose between a good answer, a bad one and none, and its event log lets
 * a test wait until a request has arrived. The free functions at the end build request bytes and
 * take replies apart.
 */
#pragma once

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/notifiers.hpp"
#include "ssh_agent/ssh_agent_state.hpp"
#include "ssh_agent/wire.hpp"

namespace morvalen::testing {

using ssh_agent::Bytes;

// An Ed25519 key as the page's passwords space holds it.
struct TestKey {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  TestKey() { crypto_sign_keypair(pub.data(), secret.data()); }
  // The public key in SSH wire form: two strings, each behind a 4-byte length, so 4 + 11 + 4 + 32
  // = 51 bytes.
  Bytes blob() const {
    ssh_agent::WireWriter w;
    w.string(std::string_view("ssh-ed25519"));
    w.string(ssh_agent::ByteView(pub));
    return w.take();
  }
  Bytes sign(ssh_agent::ByteView data) const {
    Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), secret.data());
    return sig;
  }
};

// Stands in for the page: records every event and answers at once, or holds the
// request when told to.
class ScriptedFrontEnd final : public SshAgentNotifier {
 public:
  // hold leaves the request pending, so a test can act while the agent still waits.
  enum class Approve { allow_remember, allow_once, deny, hold };
  // The off-by-one modes turn a correct 64-byte signature into 63 or 65 bytes; null answers that
  // there is no signature.
  enum class Sign { sign, null, short_by_one, long_by_one, hold };
  enum class List { answer, hold };

  struct Event {
    std::string name;
    std::uint64_t id;
    std::string app;
    std::string title;
  };

  // Held weakly, so the front end does not keep the state alive; once it is gone, requests are
  // still recorded but not answered.
  void attach(std::weak_ptr<ssh_agent::SshAgentState> state) { state_ = std::move(state); }

  void set_identities(ssh_agent::IdentityList list) {
    std::lock_guard lock(mutex_);
    identities_ = std::move(list);
  }
  // Not owned: the key must outlive its use here. With no key set, sign requests are answered as
  // in Sign::null.
  void set_key(const TestKey* key) { key_ = key; }
  // Atomic, because a test may change a mode while a callback reads it on another thread.
  std::atomic<Approve> approve{Approve::allow_remember};
  std::atomic<Sign> sign{Sign::sign};
  std::atomic<List> list{List::answer};

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> events(const std::string& name) const {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits (bounded, as a safety net) until count events of that name were seen.
  bool wait_for(const std::string& name, std::size_t count) {
    std::unique_lock lock(mutex_);
    // The count covers the whole log, so events from before the call are included: waiting for a
    // second one takes count 2. The predicate runs with mutex_ held and therefore reads events_
    // directly, as events() would lock it again.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      std::size_t n = 0;
      for (auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }

  void list_request(std::uint64_t id) override {
    // Recorded before the mode is looked at, so wait_for() sees held requests too.
    record({"ssh:list-request", id, {}, {}});
    if (list == List::hold) return;
    ssh_agent::IdentityList copy;
    {
      // Only the copy is made under the lock; answer_list runs without it, so a callback from
      // there into this class cannot deadlock on mutex_.
      std::lock_guard lock(mutex_);
      copy = identities_;
    }
    if (auto s = state_.lock()) s->answer_list(id, std::move(copy));
  }
  void approve_request(std::uint64_t id, const std::string& app, const std::string&,
                       const std::string& title) override {
    record({"ssh:approve-request", id, app, title});
    // Read once, so both flags below come from the same mode even if the test changes it
    // meanwhile.
    const Approve mode = approve;
    if (mode == Approve::hold) return;
    if (auto s = state_.lock()) {
      // The flags are allow and remember: allow_remember gives {true, true}, allow_once {true,
      // false} and deny {false, false}.
      s->answer_approval(id, {mode != Approve::deny, mode == Approve::allow_remember});
    }
  }
  void approve_cancel(std::uint64_t id) override { record({"ssh:approve-cancel", id, {}, {}}); }
  // The key blob is ignored: whichever key is asked for, key_ signs.
  void sign_request(std::uint64_t id, std::span<const std::uint8_t>,
                    std::span<const std::uint8_t> data) override {
    record({"ssh:sign-request", id, {}, {}});
    const Sign mode = sign;
    if (mode == Sign::hold) return;
    auto s = state_.lock();
    if (!s) return;
    if (mode == Sign::null || key_ == nullptr) {
      s->answer_signature(id, std::nullopt);
      return;
    }
    Bytes sig = key_->sign(data);
    if (mode == Sign::short_by_one) sig.pop_back();
    if (mode == Sign::long_by_one) sig.push_back(0);
    s->answer_signature(id, std::move(sig));
  }

 private:
  void record(Event e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  ssh_agent::IdentityList identities_;
  const TestKey* key_ = nullptr;
  std::weak_ptr<ssh_agent::SshAgentState> state_;
};

// A plain blocking agent client, as an SSH program would be.
class AgentClient {
 public:
  explicit AgentClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct supplies the
    // terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};  // a safety net against a hung test, never an expectation
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~AgentClient() { close(); }
  AgentClient(const AgentClient&) = delete;

  bool connected() const { return connected_; }
  // Resetting fd_ makes a second call harmless, such as the destructor's after an explicit close.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends the bytes with no length in front, so a test can send broken frames. MSG_NOSIGNAL turns
  // a closed peer into false instead of a SIGPIPE that would end the test process.
  bool send_raw(ssh_agent::ByteView bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Frames the message with its 4-byte length: {11} goes out as 00 00 00 01 0b.
  bool send(ssh_agent::ByteView message) {
    ssh_agent::WireWriter w;
    w.string(message);
    return send_raw(w.bytes());
  }
  // The next reply, or nullopt when the agent closed the connection.
  std::optional<Bytes> receive() {
    std::uint8_t header[4];
    if (!read_exact(header, 4)) return std::nullopt;
    Bytes body(ssh_agent::read_be32(header));
    if (!read_exact(body.data(), body.size())) return std::nullopt;
    return body;
  }
  std::optional<Bytes> call(ssh_agent::ByteView message) {
    if (!send(message)) return std::nullopt;
    return receive();
  }
  // True when a reply is ready within the short look.
  bool reply_waiting(int millis) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, millis) == 1;
  }

 private:
  // A stream may deliver a reply in pieces, so this reads on until size bytes are in. A closed
  // peer, an error or the receive timeout gives false; size 0 succeeds without reading.
  bool read_exact(std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(fd_, out + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

inline Bytes request_identities() { return Bytes{11}; }

// The flags field is flag_bytes zeros: 4 makes a whole message with no flags set, other values one
// that is cut short or too long.
inline Bytes sign_request(ssh_agent::ByteView blob, ssh_agent::ByteView data,
                          std::size_t flag_bytes = 4) {
  ssh_agent::WireWriter w;
  w.u8(13);
  w.string(blob);
  w.string(data);
  Bytes out = w.take();
  out.insert(out.end(), flag_bytes, 0);
  return out;
}

// The identities of an IDENTITIES_ANSWER as (blob, comment), or nullopt for any
// other reply.
inline std::optional<std::vector<std::pair<Bytes, std::string>>> parse_identities(
    const Bytes& reply) {
  ssh_agent::WireReader r(reply);
  if (r.u8() != std::optional<std::uint8_t>(12)) return std::nullopt;
  const auto count = r.u32();
  if (!count) return std::nullopt;
  std::vector<std::pair<Bytes, std::string>> out;
  // A count above the real number of entries runs out of input here; one below it leaves bytes
  // over and fails at_end().
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto blob = r.string();
    const auto comment = r.string();
    if (!blob || !comment) return std::nullopt;
    out.emplace_back(Bytes(blob->begin(), blob->end()),
                     std::string(comment->begin(), comment->end()));
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

// The 64 signature bytes of a SIGN_RESPONSE, or nullopt.
inline std::optional<Bytes> parse_signature(const Bytes& reply) {
  ssh_agent::WireReader r(reply);
  if (r.u8() != std::optional<std::uint8_t>(14)) return std::nullopt;
  const auto inner = r.string();
  if (!inner || !r.at_end()) return std::nullopt;
  // The signature is a string within a string: the outer one holds the algorithm name and the raw
  // signature. Both levels must be used up exactly.
  ssh_agent::WireReader i(*inner);
  const auto name = i.string();
  const auto sig = i.string();
  if (!name || !sig || !i.at_end() || std::string(name->begin(), name->end()) != "ssh-ed25519") {
    return std::nullopt;
  }
  return Bytes(sig->begin(), sig->end());
}

// A closed connection is not a failure reply: nullopt gives false.
inline bool is_failure(const std::optional<Bytes>& reply) { return reply && *reply == Bytes{5}; }

}  // namespace morvalen::testing

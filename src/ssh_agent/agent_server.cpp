#include "ssh_agent/agent_server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>

#include "common/utf8.hpp"
#include "platform/frame_deadline.hpp"
#include "ssh_agent/agent_message.hpp"
#include "ssh_agent/fingerprint.hpp"

namespace morvalen::ssh_agent {
namespace {

using Clock = std::chrono::steady_clock;
// Waits that others wake also look again now and then, so a lost wake-up costs a
// moment instead of a hang.
constexpr auto kRecheck = std::chrono::milliseconds(100);

// Sleeps on the connection's timer until the slot ends, the time is up or the
// connection stops; then the slot's final state.
template <typename T>
asio::awaitable<typename WaitSlot<T>::End> wait_for(AgentConnection& connection, WaitSlot<T>& slot,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto end = slot.end();
    if (end != WaitSlot<T>::End::open) co_return end;
    if (connection.stopped() || Clock::now() >= deadline) co_return slot.abandon();
    connection.waker().expires_at(deadline);
    std::error_code ignored;
    co_await connection.waker().async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Nullopt while locked: no request, and the list is empty.
std::optional<Pending<IdentityList>> ask_for_list(SshAgentState& state, AgentConnection& connection) {
  if (!state.unlocked()) return std::nullopt;
  auto pending = state.add_list_waiter(connection.waker_handle());
  state.notifier().list_request(pending.id);
  return pending;
}

asio::awaitable<IdentityList> identity_list(SshAgentState& state, AgentConnection& connection,
                                            std::optional<Pending<IdentityList>> asked) {
  if (!asked) co_return IdentityList{};
  auto pending = std::move(*asked);
  const auto end = co_await wait_for(connection, *pending.slot, state.timeouts().request);
  if (end != WaitSlot<IdentityList>::End::delivered) {
    state.drop_list_waiter(pending.id);
    co_return IdentityList{};
  }
  co_return filter_identities(pending.slot->take().value_or(IdentityList{}));
}

// True when the user allows this program to use this key now.
asio::awaitable<bool> approve(SshAgentState& state, AgentConnection& connection,
                              const std::filesystem::path& program, const AgentIdentity& identity) {
  const std::string fingerprint = key_fingerprint(identity.blob);
  const std::string key = approval_key(program, fingerprint);
  if (state.is_remembered(key)) co_return true;
  auto pending = state.add_approval_waiter(connection.waker_handle());
  if (!pending) co_return false;
  // The path may hold any bytes; the page is shown them as text (the approval itself
  // stays keyed to the exact path).
  state.notifier().approve_request(pending->id, valid_utf8(program.string()), fingerprint, identity.title);
  const auto end = co_await wait_for(connection, *pending->slot, state.timeouts().approve);
  using End = WaitSlot<Approval>::End;
  if (end == End::abandoned) {
    // Withdrawn here unless a lock got there first and withdrew it already.
    if (state.drop_approval_waiter(pending->id)) state.notifier().approve_cancel(pending->id);
    co_return false;
  }
  if (end != End::delivered) co_return false;
  const auto answer = pending->slot->take().value_or(Approval{});
  if (!answer.allow) co_return false;
  co_return state.confirm_approval(key, answer.remember);
}

asio::awaitable<Bytes> sign(SshAgentState& state, AgentConnection& connection,
                            const std::filesystem::path& program, const SignRequest& request) {
  auto ask_to_sign = [&] {
    auto pending = state.add_sign_waiter(connection.waker_handle());
    state.notifier().sign_request(pending.id, request.blob, request.data);
    return pending;
  };
  // With this program's approval of the key remembered, the signature is asked for beside the
  // list, in one event, so the page answers both in one round trip; it is passed on only if the
  // list holds the key (the page signs only with keys it lists, so it signs nothing more than
  // before).
  std::optional<Pending<IdentityList>> list;
  std::optional<Pending<SignatureAnswer>> early;
  if (state.unlocked() && state.is_remembered(approval_key(program, key_fingerprint(request.blob)))) {
    list = state.add_list_waiter(connection.waker_handle());
    early = state.add_sign_waiter(connection.waker_handle());
    state.notifier().list_and_sign_request(list->id, early->id, request.blob, request.data);
  } else {
    list = ask_for_list(state, connection);
  }
  auto refuse = [&] {
    if (early) state.drop_sign_waiter(early->id);
    return agent_failure_reply();
  };

  const auto identities = co_await identity_list(state, connection, std::move(list));
  const auto it = std::find_if(identities.begin(), identities.end(), [&](const AgentIdentity& i) {
    return std::equal(i.blob.begin(), i.blob.end(), request.blob.begin(), request.blob.end());
  });
  if (it == identities.end()) co_return refuse();
  if (!co_await approve(state, connection, program, *it)) co_return refuse();
  if (!state.unlocked()) co_return refuse();

  auto pending = early ? std::move(*early) : ask_to_sign();
  early.reset();
  const auto end = co_await wait_for(connection, *pending.slot, state.timeouts().request);
  if (end != WaitSlot<SignatureAnswer>::End::delivered) {
    state.drop_sign_waiter(pending.id);
    co_return agent_failure_reply();
  }
  co_return signature_reply(pending.slot->take().value_or(SignatureAnswer{}));
}

asio::awaitable<Bytes> answer(SshAgentState& state, AgentConnection& connection,
                              const std::filesystem::path& program, ByteView message) {
  const auto request = parse_agent_request(message);
  if (std::holds_alternative<RequestIdentities>(request)) {
    co_return identities_answer(co_await identity_list(state, connection, ask_for_list(state, connection)));
  }
  if (const auto* sign_request = std::get_if<SignRequest>(&request)) {
    co_return co_await sign(state, connection, program, *sign_request);
  }
  co_return agent_failure_reply();
}

// The client must be a process of this user whose program can be named.
std::optional<std::filesystem::path> check_client(platform::LocalSocket& socket) {
  const auto peer = platform::peer_credentials(socket);
  if (!peer) return std::nullopt;
  const std::string me = platform::current_user_id_text();
  if (platform::user_id_text(peer->uid) != me) return std::nullopt;
  // The process itself too, not only the socket's opener.
  const auto owner = platform::process_user(peer->pid);
  if (!owner || platform::user_id_text(*owner) != me) return std::nullopt;
  return platform::process_image_path(peer->pid);
}

}  // namespace

AgentConnection::AgentConnection(platform::LocalSocket socket)
    : socket_(std::move(socket)),
      waker_(std::make_shared<asio::steady_timer>(socket_.get_executor())) {}

void AgentConnection::stop() {
  stopped_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    std::error_code ignored;
    self->socket_.close(ignored);
    self->waker_->cancel();
  });
}

asio::awaitable<void> handle_agent_connection(std::shared_ptr<SshAgentState> state,
                                              std::shared_ptr<AgentConnection> connection) {
  auto& socket = connection->socket();
  const auto program = check_client(socket);
  if (!program) co_return;  // no reply at all

  std::array<std::uint8_t, 4> header{};
  Bytes body;
  platform::FrameDeadline deadline(socket);
  for (;;) {
    std::error_code ec;
    // Between frames a client may wait as long as it likes; once a frame has begun,
    // the rest of it must come in time.
    co_await asio::async_read(socket, asio::buffer(header.data(), 1),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec || connection->stopped()) co_return;
    connection->busy();
    deadline.begun();
    co_await asio::async_read(socket, asio::buffer(header.data() + 1, header.size() - 1),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec || deadline.expired() || connection->stopped()) co_return;
    const auto length = frame_length(header);
    if (!length) co_return;
    body.resize(*length);
    co_await asio::async_read(socket, asio::buffer(body),
                              asio::redirect_error(asio::use_awaitable, ec));
    deadline.completed();
    if (ec || deadline.expired() || connection->stopped()) co_return;
    const Bytes reply = frame(co_await answer(*state, *connection, *program, body));
    if (connection->stopped()) co_return;
    // Idle from the moment its reply is handed over, so a client that has its answer is idle
    // after every client answered before it.
    connection->idle();
    co_await asio::async_write(socket, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

AgentServer::AgentServer(asio::io_context& io, std::shared_ptr<SshAgentState> state,
                         platform::LocalPipeListener listener)
    : io_(io),
      state_(std::move(state)),
      listener_(std::move(listener)),
      waker_(std::make_shared<asio::steady_timer>(listener_.acceptor().get_executor())) {}

asio::awaitable<void> AgentServer::serve() {
  auto self = shared_from_this();
  try {
    co_await accept_loop();
  } catch (...) {
    // Ends like an accept error: the switch must still see the server finish.
  }

  // The server ends with its connections.
  stopped_ = true;
  listener_.close();
  std::vector<std::shared_ptr<AgentConnection>> open;
  {
    std::lock_guard lock(mutex_);
    open.assign(connections_.begin(), connections_.end());
  }
  for (auto& connection : open) connection->stop();
  open.clear();
  while (connection_count() > 0) {
    waker_->expires_after(kRecheck);
    std::error_code ignored;
    co_await waker_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  std::weak_ptr<asio::steady_timer> waiter;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    waiter = end_waiter_;
  }
  wake(waiter);
}

asio::awaitable<void> AgentServer::accept_loop() {
  auto self = shared_from_this();
  while (!stopped_) {
    if (connection_count() >= kMaxConnections) {
      // Every slot is held: a client that waits gets the one idle longest. Until a slot frees,
      // the queue is looked at again now and then.
      if (listener_.client_waiting()) slots_.make_room();
      waker_->expires_after(kRecheck);
      std::error_code ignored;
      co_await waker_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    auto strand = asio::make_strand(io_);
    platform::LocalSocket socket(strand);
    std::error_code ec;
    co_await listener_.acceptor().async_accept(socket,
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopped_) break;
    auto connection = std::make_shared<AgentConnection>(std::move(socket));
    connection->set_slot(slots_.take());
    connection->slot()->on_close([weak = std::weak_ptr(connection)] {
      if (auto c = weak.lock()) c->stop();
    });
    {
      std::lock_guard lock(mutex_);
      connections_.insert(connection);
    }
    asio::co_spawn(strand, handle_agent_connection(state_, connection),
                   [self, connection](std::exception_ptr) { self->connection_ended(connection); });
  }
}

void AgentServer::stop() {
  stopped_ = true;
  asio::post(waker_->get_executor(), [self = shared_from_this()] {
    self->listener_.close();
    self->waker_->cancel();
  });
}

void AgentServer::set_end_waiter(std::weak_ptr<asio::steady_timer> waiter) {
  bool done;
  {
    std::lock_guard lock(mutex_);
    end_waiter_ = waiter;
    done = finished_;
  }
  if (done) wake(waiter);
}

std::size_t AgentServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void AgentServer::connection_ended(const std::shared_ptr<AgentConnection>& connection) {
  {
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
  }
  slots_.release(connection->slot());
  wake(waker_);
}

}  // namespace morvalen::ssh_agent

#include "bridge/ext_pipe.hpp"

#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "bridge/ext_protocol.hpp"
#include "bridge/frame.hpp"
#include "platform/frame_deadline.hpp"
#include "secrets/user_hash.hpp"

namespace morvalen::bridge {
namespace {

using asio::experimental::as_tuple;
// An empty value asks the writer to end once everything before it is written.
using Queue = asio::experimental::concurrent_channel<void(std::error_code, std::optional<Json>)>;
using Signal = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

// Only this program, run by this user, may talk to the bridge.
bool peer_allowed(platform::LocalSocket& socket) {
  const auto peer = platform::peer_credentials(socket);
  if (!peer || peer->uid != ::getuid()) return false;
  return platform::same_executable(peer->pid);
}

asio::awaitable<void> write_queued_frames(std::shared_ptr<Queue> queue,
                                          platform::LocalSocket& socket) {
  for (;;) {
    auto [ec, value] = co_await queue->async_receive(as_tuple(asio::use_awaitable));
    if (ec || !value) break;
    const std::string body = value->dump();
    if (co_await write_frame(socket, body)) break;
  }
  // Producers see a closed queue from now on.
  queue->close();
}

asio::awaitable<void> forward_notices(std::shared_ptr<NoticeReceiver> notices,
                                      std::shared_ptr<Queue> queue,
                                      std::shared_ptr<std::atomic<bool>> hello_done) {
  for (;;) {
    auto notice = co_await notices->next();
    if (!notice) co_return;
    // Before the hello nothing is delivered, then or later.
    if (!*hello_done) continue;
    auto [ec] = co_await queue->async_send(std::error_code{}, std::move(notice),
                                           as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

std::optional<std::filesystem::path> bridge_socket_path(const std::string& identifier) {
  const auto folder = platform::pipe_folder(identifier);
  if (!folder) return std::nullopt;
  return *folder / (identifier + ".ext-" + user_hash(platform::current_user_id_text()));
}

asio::awaitable<void> serve_pipe_connection(std::shared_ptr<ExtBridgeState> state,
                                            platform::LocalSocket socket) {
  if (!peer_allowed(socket)) co_return;  // closed without a byte
  const auto executor = co_await asio::this_coro::executor;

  auto queue = std::make_shared<Queue>(executor, kQueueSlots);
  auto writer_done = std::make_shared<Signal>(executor, 1);
  BridgeConnection connection;
  asio::co_spawn(executor, write_queued_frames(queue, socket), [writer_done](std::exception_ptr) {
    writer_done->try_send(std::error_code{}, true);
  });
  auto notices = state->notices().subscribe(executor);
  asio::co_spawn(executor, forward_notices(notices, queue, connection.hello_done), asio::detached);

  std::array<std::uint8_t, kFrameHeaderBytes> header{};
  std::vector<std::uint8_t> body;
  platform::FrameDeadline deadline(socket);
  for (;;) {
    // Idle between frames for as long as the extension likes; a frame that has begun
    // must be complete in time.
    auto [first_error, first] = co_await asio::async_read(socket, asio::buffer(header.data(), 1),
                                                          as_tuple(asio::use_awaitable));
    if (first_error) break;
    deadline.begun();
    auto [read_error, got] = co_await asio::async_read(
        socket, asio::buffer(header.data() + 1, header.size() - 1), as_tuple(asio::use_awaitable));
    if (read_error || deadline.expired()) break;
    const auto length = frame_length(header);
    if (!length) break;
    body.resize(*length);
    auto [body_error, n] =
        co_await asio::async_read(socket, asio::buffer(body), as_tuple(asio::use_awaitable));
    deadline.completed();
    if (body_error || deadline.expired()) break;
    const auto message = parse_frame_body(body);
    if (!message) break;
    BridgeResult result = co_await handle_bridge_message(*state, connection, *message);
    if (result.kind == BridgeResult::Kind::no_reply) {
      *connection.hello_done = connection.origin.has_value();
      continue;
    }
    if (result.kind == BridgeResult::Kind::close) break;
    auto [queue_error] = co_await queue->async_send(std::error_code{}, std::move(result.body),
                                                    as_tuple(asio::use_awaitable));
    if (queue_error || result.kind == BridgeResult::Kind::reply_then_close) break;
  }

  // The forwarder stops, the writer drains what is queued (the last reply too), and
  // only then does the socket close.
  notices->close();
  co_await queue->async_send(std::error_code{}, std::nullopt, as_tuple(asio::use_awaitable));
  co_await writer_done->async_receive(as_tuple(asio::use_awaitable));
  queue->close();
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> run_pipe_server(asio::io_context& io, std::shared_ptr<ExtBridgeState> state,
                                      std::optional<std::filesystem::path> socket_path) {
  if (!socket_path) co_return;
  const auto executor = co_await asio::this_coro::executor;
  auto listened = platform::listen_local_pipe(executor, *socket_path);
  if (!listened.listener) co_return;  // no bridge in this run
  auto& listener = *listened.listener;
  // One permit per open connection; a ninth client waits in the listen queue.
  auto permits = std::make_shared<Signal>(executor, kMaxBridgeConnections);
  for (;;) {
    auto [permit_error] =
        co_await permits->async_send(std::error_code{}, true, as_tuple(asio::use_awaitable));
    if (permit_error) break;
    auto strand = asio::make_strand(io);
    platform::LocalSocket socket(strand);
    auto [accept_error] =
        co_await listener.acceptor().async_accept(socket, as_tuple(asio::use_awaitable));
    if (accept_error) break;
    asio::co_spawn(
        strand, serve_pipe_connection(state, std::move(socket)),
        [permits](std::exception_ptr) { permits->try_receive([](std::error_code, bool) {}); });
  }
}

}  // namespace morvalen::bridge

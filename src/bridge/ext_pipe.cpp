#include "bridge/ext_pipe.hpp"

#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <optional>
#include <vector>

#include "bridge/ext_protocol.hpp"
#include "bridge/frame.hpp"
#include "common/wait_slot.hpp"
#include "platform/frame_deadline.hpp"
#include "secrets/user_hash.hpp"

namespace morvalen::bridge {
namespace {

using asio::experimental::as_tuple;
using Signal = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

// Only this program, run by this user, may talk to the bridge.
bool peer_allowed(platform::LocalSocket& socket) {
  const auto peer = platform::peer_credentials(socket);
  if (!peer || peer->uid != ::getuid()) return false;
  return platform::same_executable(peer->pid);
}

// What the socket already holds, read into `buffer` without waiting; `ec` is would_block
// when more is still to come.
std::size_t read_held(platform::LocalSocket& socket, asio::mutable_buffer buffer,
                      std::error_code& ec) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    got += socket.read_some(buffer + got, ec);
    if (ec) break;
  }
  return got;
}

// The frames out of one connection, one at a time, written by the reply and the notices
// from the connection's own strand: what the socket takes at once goes without a wait, and
// only the rest of a frame it cannot take whole waits for it.
class FrameWriter {
 public:
  explicit FrameWriter(platform::LocalSocket& socket)
      : socket_(socket), turn_(socket.get_executor(), asio::steady_timer::time_point::max()) {}

  // False once a frame could not be written: nothing is written after it.
  asio::awaitable<bool> write(const Json& value) {
    while (busy_) {
      ++waiting_;
      co_await turn_.async_wait(as_tuple(asio::use_awaitable));
      --waiting_;
    }
    if (failed_) co_return false;
    std::optional<std::vector<std::uint8_t>> frame;
    try {
      frame = encode_frame(value.dump());
    } catch (const Json::exception&) {  // a string that is not UTF-8
    }
    if (!frame) {
      failed_ = true;
      co_return false;
    }
    busy_ = true;
    std::error_code ec;
    std::size_t done = 0;
    while (done < frame->size()) {
      done += socket_.write_some(asio::buffer(*frame) + done, ec);
      if (ec) break;
    }
    if (ec == asio::error::would_block) {
      ec = {};
      co_await asio::async_write(socket_, asio::buffer(*frame) + done,
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    busy_ = false;
    failed_ = static_cast<bool>(ec);
    if (waiting_ > 0) turn_.cancel();
    co_return !failed_;
  }

 private:
  platform::LocalSocket& socket_;
  asio::steady_timer turn_;  // never expires; cancelled to wake the writers waiting their turn
  bool busy_ = false;
  bool failed_ = false;
  int waiting_ = 0;
};

asio::awaitable<void> forward_notices(std::shared_ptr<NoticeReceiver> notices,
                                      std::shared_ptr<FrameWriter> writer,
                                      std::shared_ptr<std::atomic<bool>> hello_done) {
  for (;;) {
    auto notice = co_await notices->next();
    if (!notice) co_return;
    // Before the hello nothing is delivered, then or later.
    if (!*hello_done) continue;
    if (!co_await writer->write(*notice)) {
      notices->close();  // nothing more reaches this connection
      co_return;
    }
  }
}

}  // namespace

std::optional<std::filesystem::path> bridge_socket_path(const std::string& identifier) {
  const auto folder = platform::pipe_folder(identifier);
  if (!folder) return std::nullopt;
  return *folder / (identifier + ".ext-" + user_hash(platform::current_user_id_text()));
}

asio::awaitable<void> serve_pipe_connection(std::shared_ptr<ExtBridgeState> state,
                                            platform::LocalSocket socket,
                                            std::shared_ptr<platform::ConnectionSlots::Slot> slot) {
  if (!peer_allowed(socket)) co_return;  // closed without a byte
  const auto executor = co_await asio::this_coro::executor;
  // Closed for a client that needs the slot: on this strand, and only while this runs.
  const auto alive = std::make_shared<bool>(true);
  if (slot) {
    slot->on_close([executor, socket = &socket, weak = std::weak_ptr(alive)] {
      asio::post(executor, [socket, weak] {
        if (!weak.lock()) return;
        std::error_code ignored;
        socket->shutdown(asio::socket_base::shutdown_both, ignored);
        socket->cancel(ignored);
      });
    });
  }
  std::error_code mode_error;
  socket.non_blocking(true, mode_error);
  if (mode_error) co_return;

  auto writer = std::make_shared<FrameWriter>(socket);
  auto forwarder_done = std::make_shared<Signal>(executor, 1);
  BridgeConnection connection;
  auto notices = state->notices().subscribe(executor);
  asio::co_spawn(executor, forward_notices(notices, writer, connection.hello_done),
                 [forwarder_done](std::exception_ptr) {
                   forwarder_done->try_send(std::error_code{}, true);
                 });

  std::array<std::uint8_t, kFrameHeaderBytes> header{};
  std::vector<std::uint8_t> body;
  platform::FrameDeadline deadline(socket);
  // The part of a frame not yet held waits under the deadline, armed once per frame.
  bool armed = false;
  const auto read_rest = [&](asio::mutable_buffer buffer) -> asio::awaitable<bool> {
    std::error_code ec;
    const std::size_t held = read_held(socket, buffer, ec);
    if (!ec) co_return true;
    if (ec != asio::error::would_block) co_return false;
    if (!armed) {
      deadline.begun();
      armed = true;
    }
    auto [read_error, n] = co_await asio::async_read(socket, buffer + held,
                                                     as_tuple(asio::use_awaitable));
    co_return !read_error && !deadline.expired();
  };
  for (;;) {
    // Idle between frames for as long as the extension likes; a frame that has begun
    // must be complete in time.
    auto [first_error, first] = co_await asio::async_read(socket, asio::buffer(header.data(), 1),
                                                          as_tuple(asio::use_awaitable));
    if (first_error) break;
    if (slot) slot->busy();
    armed = false;
    if (!co_await read_rest(asio::buffer(header.data() + 1, header.size() - 1))) break;
    const auto length = frame_length(header);
    if (!length) break;
    body.resize(*length);
    const bool complete = co_await read_rest(asio::buffer(body));
    if (armed) deadline.completed();
    if (!complete) break;
    const auto message = parse_frame_body(body);
    if (!message) break;
    BridgeResult result = co_await handle_bridge_message(*state, connection, *message);
    if (result.kind == BridgeResult::Kind::no_reply) {
      *connection.hello_done = connection.origin.has_value();
      if (slot) slot->idle();
      continue;
    }
    if (result.kind == BridgeResult::Kind::close) break;
    // Idle from the moment its reply is handed over, so a client that has its answer is idle
    // after every client answered before it.
    if (slot) slot->idle();
    if (!co_await writer->write(result.body) ||
        result.kind == BridgeResult::Kind::reply_then_close)
      break;
  }

  // The forwarder stops once its notice in hand is written, and only then does the socket
  // close.
  notices->close();
  co_await forwarder_done->async_receive(as_tuple(asio::use_awaitable));
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
}

namespace {

// How often a full server looks again whether a client waits; a slot that frees wakes it at once.
constexpr auto kRecheck = std::chrono::milliseconds(100);

asio::awaitable<void> accept_loop(asio::io_context& io, std::shared_ptr<ExtBridgeState> state,
                                  platform::LocalPipeListener& listener) {
  const auto executor = co_await asio::this_coro::executor;
  auto slots = std::make_shared<platform::ConnectionSlots>(kMaxBridgeConnections);
  // Sleeps while every slot is held; a connection that ends wakes it.
  auto waker = std::make_shared<asio::steady_timer>(executor);
  for (;;) {
    if (slots->full()) {
      // A client that waits in the listen queue gets the slot of the connection idle longest.
      if (listener.client_waiting()) slots->make_room();
      waker->expires_after(kRecheck);
      co_await waker->async_wait(as_tuple(asio::use_awaitable));
      continue;
    }
    auto strand = asio::make_strand(io);
    platform::LocalSocket socket(strand);
    auto [accept_error] =
        co_await listener.acceptor().async_accept(socket, as_tuple(asio::use_awaitable));
    if (accept_error) break;
    auto slot = slots->take();
    asio::co_spawn(strand, serve_pipe_connection(state, std::move(socket), slot),
                   [slots, slot, waker = std::weak_ptr(waker)](std::exception_ptr) {
                     slots->release(slot);
                     wake(waker);
                   });
  }
}

}  // namespace

asio::awaitable<void> run_pipe_server(asio::io_context& io, std::shared_ptr<ExtBridgeState> state,
                                      std::optional<std::filesystem::path> socket_path) {
  if (!socket_path) co_return;
  // The loop and its timer on a strand of their own, where the connections' ends wake it.
  const auto strand = asio::make_strand(io);
  auto listened = platform::listen_local_pipe(strand, *socket_path);
  if (!listened.listener) co_return;  // no bridge in this run
  co_await asio::co_spawn(strand, accept_loop(io, state, *listened.listener), asio::use_awaitable);
}

}  // namespace morvalen::bridge

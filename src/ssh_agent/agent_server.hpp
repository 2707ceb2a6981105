#pragma once

#include <asio.hpp>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "platform/connection_slots.hpp"
#include "platform/local_pipe.hpp"
#include "ssh_agent/ssh_agent_state.hpp"

namespace morvalen::ssh_agent {

inline constexpr std::size_t kMaxConnections = 8;

// One client. Its coroutine runs on its own strand; stop() may come from any thread.
class AgentConnection : public std::enable_shared_from_this<AgentConnection> {
 public:
  explicit AgentConnection(platform::LocalSocket socket);

  platform::LocalSocket& socket() { return socket_; }
  asio::steady_timer& waker() { return *waker_; }
  std::weak_ptr<asio::steady_timer> waker_handle() const { return waker_; }
  bool stopped() const { return stopped_; }
  void stop();
  // Its place among the server's connections, told when a frame begins and when its reply is
  // handed over.
  void set_slot(std::shared_ptr<platform::ConnectionSlots::Slot> slot) { slot_ = std::move(slot); }
  const std::shared_ptr<platform::ConnectionSlots::Slot>& slot() const { return slot_; }
  void busy() {
    if (slot_) slot_->busy();
  }
  void idle() {
    if (slot_) slot_->idle();
  }

 private:
  platform::LocalSocket socket_;
  std::shared_ptr<platform::ConnectionSlots::Slot> slot_;
  std::shared_ptr<asio::steady_timer> waker_;
  std::atomic<bool> stopped_{false};
};

// One client, from the client check to the end of the connection.
asio::awaitable<void> handle_agent_connection(std::shared_ptr<SshAgentState> state,
                                              std::shared_ptr<AgentConnection> connection);

// The agent's socket server: at most 8 clients at once; a further client waits in the
// listen queue until one ends, or until the connection idle longest is closed for it.
class AgentServer : public std::enable_shared_from_this<AgentServer> {
 public:
  // The listener's executor must be a strand; the server's coroutine runs on it.
  AgentServer(asio::io_context& io, std::shared_ptr<SshAgentState> state,
              platform::LocalPipeListener listener);

  // serve_agent_pipe: ends on stop() or an accept error, after its connections.
  asio::awaitable<void> serve();
  void stop();  // any thread
  bool finished() const { return finished_; }
  // Woken once the server has finished.
  void set_end_waiter(std::weak_ptr<asio::steady_timer> waiter);
  std::size_t connection_count() const;

 private:
  asio::awaitable<void> accept_loop();
  void connection_ended(const std::shared_ptr<AgentConnection>& connection);

  asio::io_context& io_;
  std::shared_ptr<SshAgentState> state_;
  platform::LocalPipeListener listener_;
  std::shared_ptr<asio::steady_timer> waker_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<AgentConnection>> connections_;
  platform::ConnectionSlots slots_{kMaxConnections};
  std::weak_ptr<asio::steady_timer> end_waiter_;
};

}  // namespace morvalen::ssh_agent

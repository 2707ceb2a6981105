#pragma once

#include <asio.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/runtime.hpp"
#include "ssh_agent/agent_server.hpp"
#include "ssh_agent/ssh_agent_state.hpp"

namespace morvalen::ssh_agent {

// The agent's switch: starts and stops the socket server. Owned by the shell for the
// whole run; it keeps the server only weakly, so nothing of the runtime outlives it.
class SshAgentControl {
 public:
  using SocketPath = std::function<std::optional<std::filesystem::path>()>;

  struct Status {
    bool running = false;
    bool busy = false;  // the last start found the name taken or access refused
  };

  SshAgentControl(asio::io_context& io, std::shared_ptr<SshAgentState> agent,
                  SocketPath socket_path);

  const std::shared_ptr<SshAgentState>& agent() const { return agent_; }
  Status status() const;

  // Starts (up to 3 attempts) or stops the server; stopping waits until the server
  // and its connections have ended.
  asio::awaitable<Status> set_enabled(bool enabled);

 private:
  asio::awaitable<Status> enable();
  asio::awaitable<Status> disable();
  bool running_locked() const;

  asio::io_context& io_;
  std::shared_ptr<SshAgentState> agent_;
  SocketPath socket_path_;
  shell::AsyncLock switch_lock_;  // one switch at a time
  mutable std::mutex mutex_;
  std::weak_ptr<AgentServer> server_;
  bool busy_ = false;
};

// $XDG_RUNTIME_DIR/<identifier>.ssh-agent.sock, or the same name in the private
// fallback folder.
std::optional<std::filesystem::path> agent_socket_path(const std::string& identifier);

}  // namespace morvalen::ssh_agent

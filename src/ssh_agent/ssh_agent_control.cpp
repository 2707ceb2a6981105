/*
 * Switches the agent's socket server on and off. set_enabled runs enable or disable on a new
 * strand, and both hold switch_lock_ from start to end, so two switches never overlap. mutex_ is a
 * separate, short lock around server_ and busy_, so status() can answer while a switch is still
 * waiting. Turning off first stops the server, then waits for its end, and only then clears the
 * shared agent state.
 */
#include "ssh_agent/ssh_agent_control.hpp"

#include <cerrno>
#include <chrono>

namespace morvalen::ssh_agent {
namespace {

// Three attempts have two pauses between them, so a name that stays taken costs about 100 ms
// before the switch gives up.
constexpr int kAttempts = 3;
constexpr auto kRetryDelay = std::chrono::milliseconds(50);
constexpr auto kRecheck = std::chrono::milliseconds(100);  // should a wake-up be lost

// What the pipe's "access denied" and "all instances busy" are here.
bool name_taken_or_refused(const std::error_code& ec) {
  return ec == std::errc::address_in_use || ec == std::errc::permission_denied;
}

// Unlocks on every way out of a coroutine, early co_return and exception included. Create it only
// after the lock has been awaited.
struct SwitchGuard {
  shell::AsyncLock& lock;
  ~SwitchGuard() { lock.unlock(); }
};

}  // namespace

SshAgentControl::SshAgentControl(asio::io_context& io, std::shared_ptr<SshAgentState> agent,
                                 SocketPath socket_path)
    : io_(io), agent_(std::move(agent)), socket_path_(std::move(socket_path)) {}

// The caller must hold mutex_, which is not recursive.
bool SshAgentControl::running_locked() const {
  const auto server = server_.lock();
  return server && !server->finished();
}

SshAgentControl::Status SshAgentControl::status() const {
  std::lock_guard lock(mutex_);
  return {running_locked(), busy_};
}

asio::awaitable<SshAgentControl::Status> SshAgentControl::set_enabled(bool enabled) {
  // On a strand of its own, so the waits below can be woken safely.
  auto strand = asio::make_strand(io_);
  if (enabled) co_return co_await asio::co_spawn(strand, enable(), asio::use_awaitable);
  co_return co_await asio::co_spawn(strand, disable(), asio::use_awaitable);
}

asio::awaitable<SshAgentControl::Status> SshAgentControl::enable() {
  co_await switch_lock_.lock();
  SwitchGuard guard{switch_lock_};
  if (status().running) co_return status();

  std::error_code last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const auto path = socket_path_();
    if (!path) {
      // No folder to put the socket in: nothing holds the name, so it is not busy.
      last = std::make_error_code(std::errc::no_such_file_or_directory);
      break;
    }
    auto strand = asio::make_strand(io_);
    auto result = platform::listen_local_pipe(strand, *path);
    if (result.listener) {
      auto server = std::make_shared<AgentServer>(io_, agent_, std::move(*result.listener));
      asio::co_spawn(strand, server->serve(), asio::detached);
      std::lock_guard lock(mutex_);
      server_ = server;
      busy_ = false;
      co_return Status{true, false};
    }
    last = result.error;
    if (!name_taken_or_refused(last)) break;
    if (attempt < kAttempts) {
      asio::steady_timer delay(co_await asio::this_coro::executor, kRetryDelay);
      co_await delay.async_wait(asio::use_awaitable);
    }
  }
  std::lock_guard lock(mutex_);
  // Three refusals in a row give busy, while a missing folder or another error gives plain "not
  // running". The field is read directly below because status() would lock mutex_ a second time.
  busy_ = name_taken_or_refused(last);
  co_return Status{false, busy_};
}

asio::awaitable<SshAgentControl::Status> SshAgentControl::disable() {
  co_await switch_lock_.lock();
  SwitchGuard guard{switch_lock_};
  std::shared_ptr<AgentServer> server;
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
    server = server_.lock();
    server_.reset();
  }
  if (server) {
    auto waiter = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    // The waiter has to be in place before stop(), or the server could end with nobody to wake.
    // Even then the loop looks again after 100 ms.
    server->set_end_waiter(waiter);
    server->stop();
    while (!server->finished()) {
      waiter->expires_after(kRecheck);
      std::error_code ignored;
      co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  // Runs after the connections have ended, so none of them can add a waiter behind the clearing.
  agent_->clear_for_disable();
  co_return status();
}

std::optional<std::filesystem::path> agent_socket_path(const std::string& identifier) {
  const auto folder = platform::pipe_folder(identifier);
  if (!folder) return std::nullopt;
  return *folder / (identifier + ".ssh-agent.sock");
}

}  // namespace morvalen::ssh_agent

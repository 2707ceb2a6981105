#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/notifiers.hpp"
#include "common/wait_slot.hpp"
#include "ssh_agent/agent_message.hpp"
#include "ssh_agent/identity.hpp"
#include "ssh_agent/wire.hpp"

namespace morvalen::ssh_agent {

struct Approval {
  bool allow = false;
  bool remember = false;
};

template <typename T>
struct Pending {
  std::uint64_t id = 0;
  std::shared_ptr<WaitSlot<T>> slot;
};

inline constexpr std::size_t kMaxWaitingApprovals = 4;

// What the pipe protocol and the page share: waiting requests, remembered approvals
// and the unlocked flag. The lock is never held while an event is raised.
class SshAgentState {
 public:
  struct Timeouts {
    std::chrono::milliseconds approve;
    std::chrono::milliseconds request;
  };
  static constexpr Timeouts kDefaultTimeouts{std::chrono::seconds(60), std::chrono::seconds(10)};

  explicit SshAgentState(std::shared_ptr<SshAgentNotifier> notifier,
                         Timeouts timeouts = kDefaultTimeouts);

  SshAgentNotifier& notifier() { return *notifier_; }
  const Timeouts& timeouts() const { return timeouts_; }

  // From the page.
  void set_unlocked();
  bool unlocked() const;
  // Unlocked goes off; remembered approvals and waiting requests are dropped, and
  // every pending approval is withdrawn with its own cancel event.
  void lock();
  // The same without touching the unlocked flag (the agent is switched off).
  void clear_for_disable();

  bool answer_list(std::uint64_t id, IdentityList identities);
  bool answer_approval(std::uint64_t id, Approval approval);
  bool answer_signature(std::uint64_t id, SignatureAnswer signature);

  // From the connections. Each takes a new request id.
  Pending<IdentityList> add_list_waiter(std::weak_ptr<asio::steady_timer> waker);
  // Nullopt when the most approvals already wait.
  std::optional<Pending<Approval>> add_approval_waiter(std::weak_ptr<asio::steady_timer> waker);
  Pending<SignatureAnswer> add_sign_waiter(std::weak_ptr<asio::steady_timer> waker);
  // True when the waiter was still registered.
  bool drop_list_waiter(std::uint64_t id);
  bool drop_approval_waiter(std::uint64_t id);
  bool drop_sign_waiter(std::uint64_t id);

  bool is_remembered(const std::string& key) const;
  // After an allowed approval: false when the agent was locked meanwhile.
  bool confirm_approval(const std::string& key, bool remember);

  std::size_t waiting_approvals() const;

 private:
  void clear(bool lock_too);

  std::shared_ptr<SshAgentNotifier> notifier_;
  Timeouts timeouts_;
  mutable std::mutex mutex_;
  std::set<std::string> remembered_;
  std::map<std::uint64_t, std::shared_ptr<WaitSlot<IdentityList>>> list_waiters_;
  std::map<std::uint64_t, std::shared_ptr<WaitSlot<Approval>>> approval_waiters_;
  std::map<std::uint64_t, std::shared_ptr<WaitSlot<SignatureAnswer>>> sign_waiters_;
  std::uint64_t next_request_id_ = 0;
  bool unlocked_ = false;
};

}  // namespace morvalen::ssh_agent

/*
 * Holds the requests that wait for the page, in three maps keyed by ids from one counter. A
 * connection adds a slot and keeps its id; the page's answer takes the slot out of the map and
 * fills it. Answering, dropping and clearing all remove the entry under mutex_, so just one of
 * them gets it and the others find nothing.
 */
#include "ssh_agent/ssh_agent_state.hpp"

namespace morvalen::ssh_agent {
namespace {

// Takes the slot out under the lock but fills it after the lock is released, so waking the waiter
// never happens with the mutex held. An unknown id, such as a second answer to the same request,
// returns false.
template <typename Map, typename Value>
bool deliver(std::mutex& mutex, Map& map, std::uint64_t id, Value value) {
  typename Map::mapped_type slot;
  {
    std::lock_guard lock(mutex);
    const auto it = map.find(id);
    if (it == map.end()) return false;
    slot = std::move(it->second);
    map.erase(it);
  }
  return slot->deliver(std::move(value));
}

// False means an answer or a clearing removed the entry first.
template <typename Map>
bool drop(std::mutex& mutex, Map& map, std::uint64_t id) {
  std::lock_guard lock(mutex);
  return map.erase(id) == 1;
}

}  // namespace

SshAgentState::SshAgentState(std::shared_ptr<SshAgentNotifier> notifier, Timeouts timeouts)
    : notifier_(std::move(notifier)), timeouts_(timeouts) {}

void SshAgentState::set_unlocked() {
  std::lock_guard lock(mutex_);
  unlocked_ = true;
}

bool SshAgentState::unlocked() const {
  std::lock_guard lock(mutex_);
  return unlocked_;
}

void SshAgentState::lock() { clear(true); }

void SshAgentState::clear_for_disable() { clear(false); }

// Empties everything in one locked step, then closes slots and raises events from local copies.
// Only approvals are collected in withdrawn, because only they get a cancel event.
void SshAgentState::clear(bool lock_too) {
  std::vector<std::shared_ptr<WaitSlotBase>> closing;
  std::vector<std::uint64_t> withdrawn;
  {
    std::lock_guard lock(mutex_);
    if (lock_too) unlocked_ = false;
    remembered_.clear();
    for (auto& [id, slot] : list_waiters_) closing.push_back(slot);
    for (auto& [id, slot] : sign_waiters_) closing.push_back(slot);
    for (auto& [id, slot] : approval_waiters_) {
      closing.push_back(slot);
      withdrawn.push_back(id);
    }
    list_waiters_.clear();
    sign_waiters_.clear();
    approval_waiters_.clear();
  }
  for (auto& slot : closing) slot->close();
  for (const auto id : withdrawn) notifier_->approve_cancel(id);
}

bool SshAgentState::answer_list(std::uint64_t id, IdentityList identities) {
  return deliver(mutex_, list_waiters_, id, std::move(identities));
}

bool SshAgentState::answer_approval(std::uint64_t id, Approval approval) {
  return deliver(mutex_, approval_waiters_, id, approval);
}

bool SshAgentState::answer_signature(std::uint64_t id, SignatureAnswer signature) {
  return deliver(mutex_, sign_waiters_, id, std::move(signature));
}

Pending<IdentityList> SshAgentState::add_list_waiter(std::weak_ptr<asio::steady_timer> waker) {
  auto slot = std::make_shared<WaitSlot<IdentityList>>(std::move(waker));
  std::lock_guard lock(mutex_);
  // Incremented before use, so the first id is 1 and 0 stays the unset value in Pending.
  const auto id = ++next_request_id_;
  list_waiters_.emplace(id, slot);
  return {id, slot};
}

std::optional<Pending<Approval>> SshAgentState::add_approval_waiter(
    std::weak_ptr<asio::steady_timer> waker) {
  auto slot = std::make_shared<WaitSlot<Approval>>(std::move(waker));
  std::lock_guard lock(mutex_);
  // With four approvals waiting, a fifth is turned away here and uses up no id.
  if (approval_waiters_.size() >= kMaxWaitingApprovals) return std::nullopt;
  const auto id = ++next_request_id_;
  approval_waiters_.emplace(id, slot);
  return Pending<Approval>{id, slot};
}

Pending<SignatureAnswer> SshAgentState::add_sign_waiter(std::weak_ptr<asio::steady_timer> waker) {
  auto slot = std::make_shared<WaitSlot<SignatureAnswer>>(std::move(waker));
  std::lock_guard lock(mutex_);
  const auto id = ++next_request_id_;
  sign_waiters_.emplace(id, slot);
  return {id, slot};
}

bool SshAgentState::drop_list_waiter(std::uint64_t id) { return drop(mutex_, list_waiters_, id); }
bool SshAgentState::drop_approval_waiter(std::uint64_t id) {
  return drop(mutex_, approval_waiters_, id);
}
bool SshAgentState::drop_sign_waiter(std::uint64_t id) { return drop(mutex_, sign_waiters_, id); }

bool SshAgentState::is_remembered(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return remembered_.contains(key);
}

bool SshAgentState::confirm_approval(const std::string& key, bool remember) {
  std::lock_guard lock(mutex_);
  // Checked under the same lock that clear() takes, so an approval that arrives after locking
  // cannot put its key back into remembered_.
  if (!unlocked_) return false;
  if (remember) remembered_.insert(key);
  return true;
}

std::size_t SshAgentState::waiting_approvals() const {
  std::lock_guard lock(mutex_);
  return approval_waiters_.size();
}

}  // namespace morvalen::ssh_agent

/*
 * Implements the CredentialBackend interface over a map keyed by service and user, so tests need
 * no real keyring. A test switches failures on through reachable and writable, seeds entries with
 * plant, and looks at them with entry and size, which work even while the store is set
 * unreachable. The methods take one mutex around the map.
 */
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/credential_backend.hpp"

namespace morvalen::testing {

// An in-memory credential store that can be made unreachable and counts its calls.
class FakeCredentialBackend final : public platform::CredentialBackend {
 public:
  using Key = std::pair<std::string, std::string>;

  Read read(std::string_view service, std::string_view user) override {
    // Called without the lock, so the hook can change the store, for instance plant an entry just
    // before it is looked up; under the lock plant would deadlock.
    if (on_read) on_read();
    std::lock_guard lock(mutex_);
    // Counted before the reachable check, so failed attempts count too.
    ++reads;
    if (!reachable) return {to_status(ErrorCode::keychain_unavailable), std::nullopt};
    const auto it = entries_.find(Key(service, user));
    // A missing entry is a success without a value, distinct from an unreachable store.
    if (it == entries_.end()) return {kStatusOk, std::nullopt};
    return {kStatusOk, SecureBuffer(std::span<const std::uint8_t>(it->second))};
  }

  Status write(std::string_view service, std::string_view user,
               std::span<const std::uint8_t> secret) override {
    std::lock_guard lock(mutex_);
    ++writes;
    // writable blocks writes alone; reads and removals go on working.
    if (!reachable || !writable) return to_status(ErrorCode::keychain_unavailable);
    entries_[Key(service, user)].assign(secret.begin(), secret.end());
    return kStatusOk;
  }

  Status remove(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mutex_);
    if (!reachable) return to_status(ErrorCode::keychain_unavailable);
    // Removing an entry that does not exist succeeds as well.
    entries_.erase(Key(service, user));
    return kStatusOk;
  }

  void plant(std::string service, std::string user, std::vector<std::uint8_t> secret) {
    std::lock_guard lock(mutex_);
    entries_[Key(std::move(service), std::move(user))] = std::move(secret);
  }
  std::optional<std::vector<std::uint8_t>> entry(const std::string& service,
                                                 const std::string& user) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(Key(service, user));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  std::function<void()> on_read;  // runs before every read, outside the fake's lock
  bool reachable = true;
  bool writable = true;
  int reads = 0;
  int writes = 0;

 private:
  mutable std::mutex mutex_;
  std::map<Key, std::vector<std::uint8_t>, std::less<>> entries_;
};

}  // namespace morvalen::testing

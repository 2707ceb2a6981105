#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace morvalen::shell {

// The managed states: one shell-owned object per type for the whole run.
class StateRegistry {
 public:
  // A second state of the same type is refused, as the shell refuses it.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    const auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace morvalen::shell

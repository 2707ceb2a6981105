#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "app/updater/check_loop.hpp"
#include "shell/runtime.hpp"

namespace morvalen::testing {

// The loop's waits, stepped by the test: each sleep records its length and lasts
// until the test wakes it.
class ScriptedSleep {
 public:
  UpdateSleep sleeper() {
    return [this](std::chrono::seconds delay) -> asio::awaitable<void> {
      auto gate = std::make_shared<shell::AsyncLock>();
      gate->try_lock();
      {
        std::lock_guard lock(mutex_);
        asked_.push_back(delay);
        gates_.push_back(gate);
      }
      changed_.notify_all();
      co_await gate->lock();
    };
  }

  // Waits until `count` sleeps were asked for; false after a generous bound.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return asked_.size() >= count; });
  }

  std::vector<std::chrono::seconds> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  void wake(std::size_t index) {
    std::shared_ptr<shell::AsyncLock> gate;
    {
      std::lock_guard lock(mutex_);
      gate = gates_.at(index);
    }
    gate->unlock();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::seconds> asked_;
  std::vector<std::shared_ptr<shell::AsyncLock>> gates_;
};

}  // namespace morvalen::testing

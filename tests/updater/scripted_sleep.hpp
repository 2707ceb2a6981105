#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "app/updater/check_loop.hpp"

namespace morvalen::testing {

// The loop's waits, stepped by the test: each sleep records its length and lasts
// until the test wakes it. Destroy it while the application still runs: a sleep
// that was never woken then ends the loop's frame through the runtime.
class ScriptedSleep {
 public:
  UpdateSleep sleeper() {
    return [this](std::chrono::seconds delay) -> asio::awaitable<void> {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this, delay](auto handler) {
            // Recorded and parked at once, so a test that saw the sleep can end it.
            std::lock_guard lock(mutex_);
            asked_.push_back(delay);
            parked_.push_back(std::make_unique<Parked<decltype(handler)>>(std::move(handler)));
            changed_.notify_all();
          },
          asio::use_awaitable);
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
    std::unique_ptr<Waiter> parked;
    {
      std::lock_guard lock(mutex_);
      parked = std::move(parked_.at(index));
    }
    if (parked) parked->resume();
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <typename Handler>
  struct Parked final : Waiter {
    explicit Parked(Handler h) : handler(std::move(h)) {}
    void resume() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    Handler handler;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::seconds> asked_;
  std::vector<std::unique_ptr<Waiter>> parked_;
};

}  // namespace morvalen::testing

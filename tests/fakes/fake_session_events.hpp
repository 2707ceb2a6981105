/*
 * Stands in for a live event source with a queue guarded by one mutex and one condition variable,
 * held in a shared_ptr so a test can keep the channel after handing the source away. The test
 * pushes from its own thread while run blocks on another. The same condition variable wakes run
 * for new work and wakes a test waiting for running or handled to change.
 */
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/session_events.hpp"

namespace morvalen::testing {

// A scripted source: the test pushes events, run delivers them in order on its thread
// and counts each one once its handler has returned.
class FakeSessionEvents final : public platform::SessionEvents {
 public:
  struct Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<platform::SessionEvent> queue;
    bool stopped = false;
    bool running = false;
    int handled = 0;

    void push(platform::SessionEvent event) {
      std::lock_guard lock(mutex);
      queue.push_back(event);
      changed.notify_all();
    }
    void stop() {
      std::lock_guard lock(mutex);
      stopped = true;
      changed.notify_all();
    }
    int handled_count() {
      std::lock_guard lock(mutex);
      return handled;
    }
    bool is_running() {
      std::lock_guard lock(mutex);
      return running;
    }
  };

  explicit FakeSessionEvents(std::shared_ptr<Channel> channel = std::make_shared<Channel>())
      : channel_(std::move(channel)) {}

  // As with no logind: run returns at once.
  static std::unique_ptr<FakeSessionEvents> ended() {
    auto source = std::make_unique<FakeSessionEvents>();
    source->stop();
    return source;
  }

  const std::shared_ptr<Channel>& channel() const { return channel_; }

  void run(const Handler& on_event) override {
    std::unique_lock lock(channel_->mutex);
    channel_->running = true;
    channel_->changed.notify_all();
    while (true) {
      // The predicate is tested before sleeping, so a push or stop made before run began is not
      // missed.
      channel_->changed.wait(lock, [&] { return channel_->stopped || !channel_->queue.empty(); });
      // An empty queue here means stopped: with two events queued at the stop, both are still
      // handled before the loop ends.
      if (channel_->queue.empty()) break;
      const auto event = channel_->queue.front();
      channel_->queue.pop_front();
      // Released so that the handler can itself push, stop or read the count; the mutex is not
      // recursive.
      lock.unlock();
      on_event(event);
      lock.lock();
      ++channel_->handled;
      channel_->changed.notify_all();
    }
    channel_->running = false;
    channel_->changed.notify_all();
  }

  void stop() override { channel_->stop(); }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace morvalen::testing

#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace morvalen::platform {

// The connections a socket server holds, each with the moment it fell idle (waiting, between
// frames, for its client's next one). A connection between frames may stay as long as it likes,
// but not when every slot is held and another client waits: then the one idle longest makes
// room, so clients that connect and say nothing cannot keep everyone else out.
class ConnectionSlots {
 public:
  class Slot {
   public:
    // A frame has begun: its request is in hand until its reply is handed to the socket.
    void busy() { idle_since_ = kBusy; }
    // Answered, waiting for the next frame.
    void idle() { idle_since_ = now(); }
    // How to end the connection; it may be called from any thread, also after the connection
    // has ended by itself. Until it is given, the connection is not closed for another.
    void on_close(std::function<void()> close) {
      std::lock_guard lock(mutex_);
      close_ = std::move(close);
    }

   private:
    friend class ConnectionSlots;
    static constexpr std::int64_t kBusy = std::numeric_limits<std::int64_t>::max();
    static std::int64_t now() {
      return std::chrono::steady_clock::now().time_since_epoch().count();
    }
    std::function<void()> closer() {
      std::lock_guard lock(mutex_);
      return close_;
    }
    std::atomic<std::int64_t> idle_since_{now()};
    std::mutex mutex_;
    std::function<void()> close_;
    bool closing_ = false;  // under the owner's lock
  };

  explicit ConnectionSlots(std::size_t limit) : limit_(limit) {}

  // A slot for a new connection, idle from now.
  std::shared_ptr<Slot> take() {
    auto slot = std::make_shared<Slot>();
    std::lock_guard lock(mutex_);
    slots_.push_back(slot);
    return slot;
  }
  void release(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mutex_);
    std::erase(slots_, slot);
  }
  bool full() const {
    std::lock_guard lock(mutex_);
    return slots_.size() >= limit_;
  }
  // For a client that waits: true when a slot is being freed (the connection idle longest is
  // closed now, or one closed before has not ended yet), false when every connection is busy.
  bool make_room() {
    std::function<void()> close;
    {
      std::lock_guard lock(mutex_);
      if (std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->closing_; }))
        return true;
      Slot* longest = nullptr;
      std::int64_t longest_since = Slot::kBusy;
      for (const auto& s : slots_) {
        const std::int64_t since = s->idle_since_;
        if (since < longest_since && s->closer()) {
          longest = s.get();
          longest_since = since;
        }
      }
      if (longest == nullptr) return false;
      longest->closing_ = true;
      close = longest->closer();
    }
    close();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t limit_;
  std::vector<std::shared_ptr<Slot>> slots_;
};

}  // namespace morvalen::platform

#pragma once

#include <asio.hpp>
#include <memory>
#include <mutex>
#include <optional>

namespace morvalen {

// Wakes a coroutine that sleeps on its own timer. The timer's executor is the
// coroutine's strand, so a wake-up posted while the coroutine is still running is
// seen once it sleeps. Only weak references leave the coroutine, so nothing of the
// runtime outlives the runtime.
inline void wake(const std::weak_ptr<asio::steady_timer>& timer) {
  if (auto t = timer.lock()) {
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

class WaitSlotBase {
 public:
  virtual ~WaitSlotBase() = default;
  virtual void close() = 0;
};

// A one-shot answer to one request: delivered once, or closed (lock, disable), or
// given up by the receiver (time-out), whichever comes first.
template <typename T>
class WaitSlot final : public WaitSlotBase {
 public:
  enum class End { open, delivered, closed, abandoned };

  explicit WaitSlot(std::weak_ptr<asio::steady_timer> waker) : waker_(std::move(waker)) {}

  // False when the receiver is no longer listening.
  bool deliver(T value) {
    {
      std::lock_guard lock(mutex_);
      if (end_ != End::open) return false;
      value_.emplace(std::move(value));
      end_ = End::delivered;
    }
    wake(waker_);
    return true;
  }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (end_ != End::open) return;
      end_ = End::closed;
    }
    wake(waker_);
  }

  End end() const {
    std::lock_guard lock(mutex_);
    return end_;
  }

  // The receiver stops listening; an answer that arrived first is still taken.
  End abandon() {
    std::lock_guard lock(mutex_);
    if (end_ == End::open) end_ = End::abandoned;
    return end_;
  }

  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::move(value_);
  }

 private:
  mutable std::mutex mutex_;
  End end_ = End::open;
  std::optional<T> value_;
  std::weak_ptr<asio::steady_timer> waker_;
};

}  // namespace morvalen

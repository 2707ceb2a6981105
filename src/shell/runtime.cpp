/*
 * Runs coroutines on a pool of threads sharing io_, with a separate pool for blocking work, and
 * provides a lock that suspends a coroutine instead of blocking its thread.
 */
#include "shell/runtime.hpp"

#include <algorithm>

namespace morvalen::shell {

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
  // hardware_concurrency may return 0, hence the minimum of 2.
  if (task_threads == 0) task_threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < task_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

// Can be repeated, as the destructor does, but not from a task thread, which cannot join itself.
void Runtime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

void Runtime::spawn(std::function<asio::awaitable<void>()> make_task) {
  asio::co_spawn(io_, std::move(make_task), [](std::exception_ptr) {});
}

asio::awaitable<void> AsyncLock::lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock guard(mutex_);
        if (!held_) {
          held_ = true;
          guard.unlock();
          auto ex = asio::get_associated_executor(handler);
          // Posted rather than called, so the coroutine never resumes inside this initiation.
          asio::post(ex, std::move(handler));
          return;
        }
        waiters_.push_back(std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler)));
      },
      asio::use_awaitable);
}

bool AsyncLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

// With B and C waiting, A's unlock resumes B while held_ stays true; only C's unlock, finding no
// waiters, clears it.
void AsyncLock::unlock() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->resume();  // the permit passes straight to the next waiter
}

}  // namespace morvalen::shell

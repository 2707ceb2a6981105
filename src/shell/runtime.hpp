#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace morvalen::shell {

// The async runtime: a multi-threaded io_context for tasks and servers, and a
// separate pool for blocking calls so they never stall the task threads.
class Runtime {
 public:
  explicit Runtime(unsigned task_threads = 0, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a coroutine on the task threads; exceptions are swallowed at the top.
  void spawn(std::function<asio::awaitable<void>()> make_task);

  // Runs fn on the blocking pool and resumes the caller on the task threads.
  template <typename Fn>
  asio::awaitable<std::invoke_result_t<Fn>> run_blocking(Fn fn) {
    auto resume = co_await asio::this_coro::executor;
    co_await asio::post(blocking_.get_executor(), asio::use_awaitable);
    if constexpr (std::is_void_v<std::invoke_result_t<Fn>>) {
      fn();
      co_await asio::post(resume, asio::use_awaitable);
    } else {
      auto result = fn();
      co_await asio::post(resume, asio::use_awaitable);
      co_return result;
    }
  }

  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// One permit, taken and released in FIFO order by coroutines.
class AsyncLock {
 public:
  asio::awaitable<void> lock();
  bool try_lock();
  void unlock();

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <typename Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void resume() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    Handler handler;
  };

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace morvalen::shell

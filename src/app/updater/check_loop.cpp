/*
 * Waits, checks for an update, and repeats, with the waiting passed in as a function.
 */
#include "app/updater/check_loop.hpp"

#include "app/updater/check.hpp"

namespace morvalen {

UpdateSleep steady_sleep() {
  return [](std::chrono::seconds delay) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  };
}

asio::awaitable<void> update_check_loop(shell::AppHandle& app, UpdateSleep sleep) {
  co_await sleep(kFirstUpdateCheck);
  while (true) {
    (void)co_await check_for_update(app);
    co_await sleep(kUpdateCheckInterval);
  }
}

void start_update_check_loop(shell::AppHandle& app) {
  // The task keeps a reference to app, which must therefore outlive the loop.
  app.runtime().spawn([&app]() { return update_check_loop(app, steady_sleep()); });
}

}  // namespace morvalen

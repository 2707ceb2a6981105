#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>

#include "platform/hello.hpp"
#include "secrets/hello_worker.hpp"
#include "shell/app_handle.hpp"

namespace morvalen {

// The Hello the commands use: the platform's, unless a test manages another one.
struct HelloProvider {
  std::shared_ptr<platform::Hello> hello;
};

inline std::shared_ptr<platform::Hello> hello_for(shell::AppHandle& app) {
  if (auto managed = app.states().get<HelloProvider>()) {
    if (managed->hello) return managed->hello;
  }
  return platform::make_platform_hello(app.context().identifier);
}

// Runs a worker from a task body: the blocking pool starts the worker's own thread
// and waits for it, so no task thread ever waits on the OS's dialog. R{} when the
// thread could not be started or the worker threw.
template <typename R>
asio::awaitable<R> run_hello_worker(shell::Runtime& runtime, std::shared_ptr<platform::Hello> hello,
                                    std::function<R()> worker) {
  // Named, not a temporary in the co_await: g++ 12 destroys those twice.
  const auto job = [hello, worker]() -> R { return run_hello_thread<R>(*hello, worker); };
  co_return co_await runtime.run_blocking(job);
}

}  // namespace morvalen

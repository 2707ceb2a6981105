/*
 * Starts the program either as a native messaging host or as the desktop application. The
 * arguments decide first, so a host run ends before any window code is set up. Otherwise the
 * builder gets its handlers and initial states, the context is built on a thread with a larger
 * stack, and the application runs until the process ends. Failures on the way end the process with
 * code 101.
 */
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "app/app.hpp"
#include "app/mode_choice.hpp"
#include "deployment.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace morvalen {
namespace {

[[noreturn]] void stop_program(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  // Skips destructors and exit handlers, hence the flush by hand above.
  std::_Exit(101);
}

// Runs fn on a thread with an 8 MiB stack and waits for it; false if the thread
// could not be started.
bool run_on_large_stack(std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attr, 8u * 1024 * 1024) == 0;
  pthread_t thread;
  auto* heap_fn = new std::function<void()>(std::move(fn));  // owned by the thread
  // A failed stack size gives -1 and shares the clean-up path with a failed pthread_create.
  const int rc = sized ? pthread_create(
                             &thread, &attr,
                             [](void* p) -> void* {
                               std::unique_ptr<std::function<void()>> f(
                                   static_cast<std::function<void()>*>(p));
                               (*f)();
                               return nullptr;
                             },
                             heap_fn)
                       : -1;
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the function over, so it is freed here; after a successful start the thread's
    // unique_ptr frees it.
    delete heap_fn;
    return false;
  }
  // The join lets fn use the caller's locals by reference, as run_app does with context.
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace

void run_app(std::span<const std::string> args) {
  shell::GtkAppBuilder builder(args);
  builder.handlers(app_handlers());
  manage_initial_states(builder.states());

  std::optional<AppContext> context;
  const bool ran = run_on_large_stack([&] { context = build_app_context(embedded_asset_table(), embedded_icon_table()); });
  if (!ran) stop_program("unable to create thread with 8MiB stack");
  if (!context) {
    std::fprintf(stderr, "the application context could not be created\n");
    std::_Exit(101);
  }
  std::string error;
  auto app = builder.build(std::move(*context), error);
  if (!app) stop_program("error while building Morvalen: " + error);
  app->run();  // ends the process
}

void main_entry(std::span<const std::string> args) {
  // An origin in the arguments selects host mode, and the host's result becomes the exit code.
  if (auto origin = choose_host_origin(args, deployment::kFirefoxExtensionId)) {
    std::exit(run_native_host(*origin));
  }
  run_app(args);
}

}  // namespace morvalen

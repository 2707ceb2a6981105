#include "app/os_lock_watcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "app/main_window.hpp"
#include "common/spawn_thread.hpp"

namespace morvalen {
namespace {

std::mutex g_factory_mutex;
SessionEventsFactory g_factory;  // empty: logind

std::unique_ptr<platform::SessionEvents> make_source() {
  std::lock_guard lock(g_factory_mutex);
  return g_factory ? g_factory() : platform::make_logind_session_events();
}

}  // namespace

shell::Json os_lock_payload(platform::SessionEvent event) {
  return event == platform::SessionEvent::suspend ? "suspend" : "screen-locked";
}

void on_os_lock(shell::AppHandle* app, platform::SessionEvent event) {
  if (app == nullptr) return;
  // The same bridge and agent steps as the tray's lock, each under its state's own locks.
  lock_native_state(*app);
  app->emit("main", "os:lock", os_lock_payload(event));  // a failure is dropped by the shell
  // Queued after the event, so once this has run the page has its os:lock as well; a
  // suspend then goes on with the page told. A dropped task breaks the promise and
  // ends the wait just the same.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  app->post_main([app, done] {
    hide_quick_window(*app);
    done->set_value();
  });
  done.reset();
  finished.wait();
}

void run_os_lock_watcher(platform::SessionEvents& source,
                         const std::function<shell::AppHandle*()>& handle) {
  source.run([&handle](platform::SessionEvent event) { on_os_lock(handle(), event); });
}

void set_session_events_factory(SessionEventsFactory factory) {
  std::lock_guard lock(g_factory_mutex);
  g_factory = std::move(factory);
}

void start_os_lock_watcher() {
  std::shared_ptr<platform::SessionEvents> source = make_source();
  // Never joined: the watcher lives as long as the process.
  spawn_detached([source] { run_os_lock_watcher(*source, global_app_handle); });
}

}  // namespace morvalen

#pragma once

#include <functional>
#include <memory>

#include "platform/session_events.hpp"
#include "shell/app_handle.hpp"

namespace morvalen {

// The os:lock payload for an event.
shell::Json os_lock_payload(platform::SessionEvent event);

// One session lock or suspend: the native lock path on the calling thread, os:lock to
// main, the quick window hidden. Returns once the main thread has done its part, so a
// suspend waits for it. A null app does nothing.
void on_os_lock(shell::AppHandle* app, platform::SessionEvent event);

// The watcher's thread body: runs the source until it ends, reading the handle anew for
// every event.
void run_os_lock_watcher(platform::SessionEvents& source,
                         const std::function<shell::AppHandle*()>& handle);

using SessionEventsFactory = std::function<std::unique_ptr<platform::SessionEvents>()>;
// The source start_os_lock_watcher uses: logind unless replaced (tests replace it).
void set_session_events_factory(SessionEventsFactory factory);

// Starts the watcher on a detached thread of its own over global_app_handle.
void start_os_lock_watcher();

}  // namespace morvalen

#pragma once

namespace morvalen::platform {

// GLib registers a type on first use, under a lock that a class being initialised on another
// thread may be waiting behind: a worker that registers GIO's D-Bus types (the Secret Service
// read at start, the OS lock watcher) while the GTK thread initialises WebKit's classes can
// leave each waiting on the other for ever. Called on the GTK thread before any other thread
// speaks D-Bus, this registers every type those threads would, so they register none.
void register_dbus_client_types();

}  // namespace morvalen::platform

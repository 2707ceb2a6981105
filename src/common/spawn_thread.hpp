#pragma once

#include <functional>

namespace morvalen {

// Runs fn on a plain thread of its own that nobody joins; false when the system
// would not start one.
bool try_spawn_detached(std::function<void()> fn);

// The same for threads the program cannot run without: when none can be started,
// the program stops with "failed to spawn thread" (status 101).
void spawn_detached(std::function<void()> fn);

}  // namespace morvalen

/*
 * Turns the pending update into the JSON status that commands return and events carry, and stores
 * new values under pending_mutex.
 */
#include "app/updater/update_status.hpp"

#include <mutex>

namespace morvalen {

shell::Json update_status_of(const UpdateState::Pending& pending) {
  if (const auto* ready = std::get_if<PendingUpdate>(&pending)) {
    return {{"state", "ready"}, {"version", ready->release.version}};
  }
  if (std::holds_alternative<UpdateState::Rejected>(pending)) return {{"state", "rejected"}};
  return {{"state", "idle"}};
}

shell::Json update_status_of(UpdateState& state) {
  std::lock_guard lock(state.pending_mutex);
  return update_status_of(state.pending);
}

void emit_update_status(shell::AppHandle& app, UpdateState& state, UpdateState::Pending value) {
  std::lock_guard lock(state.pending_mutex);
  state.pending = std::move(value);
  // Uses the overload that takes no lock, since pending_mutex is already held here.
  app.emit("main", "update:status", update_status_of(state.pending));
}

}  // namespace morvalen

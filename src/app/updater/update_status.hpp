#pragma once

#include "app/states.hpp"
#include "shell/app_handle.hpp"

namespace morvalen {

// {"state": "idle"}, {"state": "ready", "version": …} or {"state": "rejected"}.
shell::Json update_status_of(const UpdateState::Pending& pending);
shell::Json update_status_of(UpdateState& state);

// Replaces `pending` and emits "update:status" to main with the status of the value
// just stored, still under the lock, so events follow the order of the changes.
void emit_update_status(shell::AppHandle& app, UpdateState& state, UpdateState::Pending value);

}  // namespace morvalen

#pragma once

#include "shell/app_handle.hpp"

namespace morvalen {

// Takes a ready update, checks its signature again and puts the package in place of
// the program's file; then the process ends at once with status 0. False when
// nothing was installed; the package is then dropped and `pending` is idle.
bool install_pending_update(shell::AppHandle& app);

}  // namespace morvalen

/*
 * Declares the update commands; each takes its state and app from the given call.
 */
#pragma once

#include <memory>

#include "app/command_call.hpp"

namespace morvalen {

void update_check(const std::shared_ptr<CommandCall>& call);
void update_status(const std::shared_ptr<CommandCall>& call);
void update_install(const std::shared_ptr<CommandCall>& call);

}  // namespace morvalen

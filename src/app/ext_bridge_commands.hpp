/*
 * Declares the handlers that the dispatcher's table binds to the ext_ command names; they share
 * the CommandHandler signature, and each answers the call it is given.
 */
#pragma once

#include <memory>

#include "app/command_call.hpp"

namespace morvalen {

void ext_pairings(const std::shared_ptr<CommandCall>& call);
void ext_pairing_revoke(const std::shared_ptr<CommandCall>& call);
void ext_unlock_set_enabled(const std::shared_ptr<CommandCall>& call);
void ext_signin_set_enabled(const std::shared_ptr<CommandCall>& call);
void ext_unlock_keys(const std::shared_ptr<CommandCall>& call);
void ext_pair_answer(const std::shared_ptr<CommandCall>& call);
void ext_signin_answer(const std::shared_ptr<CommandCall>& call);

}  // namespace morvalen

/*
 * Declares the handlers for the SSH agent commands: status, switching on and off, lock state, and
 * the answers to the agent's requests. Each one replies through the call it is given.
 */
#pragma once

#include <memory>

#include "app/command_call.hpp"

namespace morvalen {

void ssh_agent_status(const std::shared_ptr<CommandCall>& call);
void ssh_agent_set_enabled(const std::shared_ptr<CommandCall>& call);
void ssh_agent_unlocked(const std::shared_ptr<CommandCall>& call);
void ssh_agent_list_answer(const std::shared_ptr<CommandCall>& call);
void ssh_agent_approve_answer(const std::shared_ptr<CommandCall>& call);
void ssh_agent_sign_answer(const std::shared_ptr<CommandCall>& call);
void ssh_agent_answer_both(const std::shared_ptr<CommandCall>& call);

}  // namespace morvalen

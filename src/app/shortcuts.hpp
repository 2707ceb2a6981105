#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "app/command_call.hpp"

namespace morvalen {

// The id of the registered passwords shortcut, 0 when none.
std::uint32_t passwords_shortcut_id();

// Parses and registers; "invalid_input" or "conflict" on failure.
Status register_shortcut(shell::AppHandle& app, std::string_view text);

// At start: the stored main accelerator, or the default, into the main slot.
void register_main_shortcut_at_start(shell::AppHandle& app);

void shortcut_get(const std::shared_ptr<CommandCall>& call);
void shortcut_set(const std::shared_ptr<CommandCall>& call);
void passwords_shortcut_get(const std::shared_ptr<CommandCall>& call);
void passwords_shortcut_set(const std::shared_ptr<CommandCall>& call);
void session_state(const std::shared_ptr<CommandCall>& call);
void passwords_state(const std::shared_ptr<CommandCall>& call);

}  // namespace morvalen

#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "app/command_call.hpp"

namespace morvalen {

using CommandHandler = void (*)(const std::shared_ptr<CommandCall>&);

struct CommandBinding {
  std::string_view name;
  CommandHandler handler;
};

// Every command's handler, in the order of the command table.
std::span<const CommandBinding> command_bindings();

// The shell's command handler: false for a name that is not a command.
bool invoke_dispatch(shell::AppHandle& app, shell::Invocation invocation);

}  // namespace morvalen

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/notifiers.hpp"
#include "shell/app_handle.hpp"

namespace morvalen {

void emit_json_to_main(shell::AppHandle& app, std::string_view event, shell::Json payload);

// The notifiers over the application handle, which outlives them.
std::shared_ptr<SshAgentNotifier> make_ssh_agent_notifier(shell::AppHandle& app);
std::shared_ptr<ExtBridgeNotifier> make_ext_bridge_notifier(shell::AppHandle& app);

}  // namespace morvalen

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_call.hpp"

namespace morvalen {

void capture_permission(const std::shared_ptr<CommandCall>& call);
void platform_info(const std::shared_ptr<CommandCall>& call);

// `space` of quick_open: "codes" or "passwords"; anything else is an argument error.
std::optional<std::string> read_space(ArgReader& args, std::string_view key);

}  // namespace morvalen

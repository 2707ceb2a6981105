#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvalen {

// The origin to run host mode with, or nullopt for app mode. args[0] is the
// program path.
std::optional<std::string> choose_host_origin(std::span<const std::string> args,
                                              std::string_view firefox_extension_id);

}  // namespace morvalen

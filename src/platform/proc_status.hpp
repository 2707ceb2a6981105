#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace morvalen::platform {

// The effective uid of a /proc/PID/status text: its "Uid:" line's second of four numbers;
// nullopt when there is none or the line is not of that form.
std::optional<uid_t> status_effective_uid(std::string_view status);

}  // namespace morvalen::platform

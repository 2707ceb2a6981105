#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace morvalen {

enum class CommandMode : std::uint8_t { main, task };

// Windows whose allow list holds a command.
enum WindowMask : std::uint8_t {
  kWindowMain = 1,
  kWindowQuick = 2,
  kWindowCapture = 4,
};

struct CommandInfo {
  std::string_view name;
  CommandMode mode;
  std::uint8_t windows;
};

// The one table the dispatcher, the allow lists and the front end's wrappers come from.
std::span<const CommandInfo> command_table();
const CommandInfo* find_command(std::string_view name);

// "main", "quick" or "capture"; 0 for any other label.
std::uint8_t window_mask(std::string_view label);

}  // namespace morvalen

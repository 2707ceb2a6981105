#pragma once

#include <memory>
#include <string_view>

#include "app/command_call.hpp"
#include "app/states.hpp"

namespace morvalen {

// 1 to 128 UTF-8 bytes, no C0 or C1 control character, valid UTF-8.
bool clipboard_text_acceptable(std::string_view text);

bool clipboard_guard_holds(ClipboardState& state, shell::Clipboard& clipboard);
void clipboard_guard_clear(ClipboardState& state, shell::Clipboard& clipboard);

void clipboard_copy(const std::shared_ptr<CommandCall>& call);
void clipboard_clear(const std::shared_ptr<CommandCall>& call);
void clipboard_holds(const std::shared_ptr<CommandCall>& call);

}  // namespace morvalen

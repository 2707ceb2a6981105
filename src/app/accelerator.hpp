#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/types.hpp"

namespace morvalen {

// A parsed accelerator: modifiers and one key, with an id that is equal for equal
// combinations however they are written.
struct Accelerator {
  shell::Hotkey hotkey;
  std::string text;  // as the user gave it
  bool same_combination(const Accelerator& other) const { return hotkey.id == other.hotkey.id; }
};

// nullopt for a text over 64 bytes, an unknown token, no key, two keys or no modifier.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// A desktop's text for a shortcut trigger in the accelerator grammar, with the modifiers in
// a fixed order ("CTRL+SHIFT+t" -> "Control+Shift+T"); nullopt when it is no such text.
std::optional<std::string> accelerator_from_trigger(std::string_view trigger);

// The X keysym name of a canonical key name ("T" -> "t", "Space" -> "space").
std::string keysym_name(std::string_view key);

}  // namespace morvalen

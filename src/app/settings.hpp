#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error_code.hpp"

namespace morvalen {

inline constexpr const char* kDefaultMainShortcut = "CommandOrControl+Shift+T";
inline constexpr const char* kDefaultPasswordsShortcut = "CommandOrControl+Shift+Space";

struct Settings {
  std::optional<std::string> shortcut;
  std::optional<std::string> passwords_shortcut;  // "" means none
};

// The configuration folder joined with "settings.json"; nullopt when unresolvable.
std::optional<std::filesystem::path> settings_path();

// A missing or unreadable file, or any parse error, gives both values null.
Settings parse_settings(std::string_view text);
Settings load_settings();
std::string serialize_settings(const Settings& settings);
Status save_settings(const Settings& settings);

std::string preferred_main_shortcut(const Settings& settings);
std::optional<std::string> preferred_passwords_shortcut(const Settings& settings);

}  // namespace morvalen

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/command_call.hpp"
#include "shell/app_handle.hpp"

namespace morvalen {

enum class QuickSpace : std::uint8_t { codes = 0, passwords = 1 };

std::string_view quick_space_text(QuickSpace space);
QuickSpace current_quick_space();

shell::WindowOptions quick_window_options(QuickSpace space);

// Where the quick window goes on a monitor: centred horizontally, 18% down.
std::pair<int, int> quick_window_position(const shell::Monitor& monitor);
// The height quick_resize sets, or nullopt for a non-finite one.
std::optional<int> quick_window_height(double requested);

void open_quick_window(shell::AppHandle& app, QuickSpace space);
void toggle_quick_window(shell::AppHandle& app, QuickSpace space);
void focus_quick_window(shell::AppHandle& app);
void hide_quick_if_unfocused(shell::AppHandle& app);
// Each focus loss: after 180 ms, hide unless the window was brought forward in the
// last 700 ms or has the focus again.
void start_quick_autohide(shell::AppHandle& app);

void on_global_shortcut(shell::AppHandle& app, std::uint32_t hotkey_id, bool pressed);

void quick_open(const std::shared_ptr<CommandCall>& call);
void quick_hide(const std::shared_ptr<CommandCall>& call);
void quick_focus(const std::shared_ptr<CommandCall>& call);
void quick_resize(const std::shared_ptr<CommandCall>& call);

}  // namespace morvalen

#pragma once

#include <atomic>
#include <span>
#include <string>

#include "shell/app_handle.hpp"

namespace morvalen {

// Manages the six states of the start, empty, in their order.
void manage_initial_states(shell::StateRegistry& states);

// The handlers run_app installs.
shell::AppHandlers app_handlers();

std::string setup_app(shell::AppHandle& app);
void on_window_event(shell::AppHandle& app, const std::string& label, shell::WindowEvent event);
void on_run_event(shell::AppHandle& app, shell::RunEvent event);
void lock_native_state(shell::AppHandle& app);

// Written once by setup_app; read by the OS lock watcher.
shell::AppHandle* global_app_handle();

[[noreturn]] void run_app(std::span<const std::string> args);
[[noreturn]] void main_entry(std::span<const std::string> args);

// Host mode until the bridge relay exists: relays nothing.
int run_native_host(const std::string& origin);

}  // namespace morvalen

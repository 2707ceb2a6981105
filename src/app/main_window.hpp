#pragma once

#include <memory>

#include "shell/app_handle.hpp"

namespace morvalen {

shell::WindowOptions main_window_options();
std::shared_ptr<shell::Window> create_main_window(shell::AppHandle& app);
// Brings the main window forward, creating it when it is gone. Any thread.
void show_main_window(shell::AppHandle& app);
void hide_quick_window(shell::AppHandle& app);
void on_second_instance(shell::AppHandle& app);

}  // namespace morvalen

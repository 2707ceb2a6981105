/*
 * Declares the tray's construction and the handlers for its menu and icon events.
 */
#pragma once

#include <string>

#include "shell/app_handle.hpp"

namespace morvalen {

bool build_tray(shell::AppHandle& app);
void on_tray_menu_event(shell::AppHandle& app, const std::string& item_id);
void on_tray_icon_event(shell::AppHandle& app, shell::TrayIconEvent event);

}  // namespace morvalen

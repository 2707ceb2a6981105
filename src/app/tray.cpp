/*
 * Builds the tray menu and acts on its events; the item ids set in build_tray are the ones
 * on_tray_menu_event compares, so both must change together. The separator's empty id matches no
 * branch.
 */
#include "app/tray.hpp"

#include "app/app.hpp"
#include "app/main_window.hpp"

namespace morvalen {

bool build_tray(shell::AppHandle& app) {
  return app.create_tray("morvalen", "Morvalen",
                         {{"open", "Abrir Morvalen", false},
                          {"lock", "Bloquear", false},
                          {"", "", true},
                          {"quit", "Salir", false}});
}

void on_tray_menu_event(shell::AppHandle& app, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "lock") {
    // The native state is locked before the main window hears of it.
    lock_native_state(app);
    app.emit("main", "app:lock", "manual");
    hide_quick_window(app);
  } else if (item_id == "quit") {
    app.request_exit(0);
  }
}

void on_tray_icon_event(shell::AppHandle& app, shell::TrayIconEvent event) {
  if (event == shell::TrayIconEvent::left_click_up) show_main_window(app);
}

}  // namespace morvalen

/*
 * Builds the main window and brings it to the front, hiding the quick window first; a second
 * launch of the program takes the same path.
 */
#include "app/main_window.hpp"

namespace morvalen {

shell::WindowOptions main_window_options() {
  shell::WindowOptions o;
  o.label = "main";
  o.path = "/index.html";
  o.title = "Morvalen";
  o.width = 1200;
  o.height = 800;
  o.min_width = 960;
  o.min_height = 640;
  o.center = true;
  o.visible = true;
  return o;
}

std::shared_ptr<shell::Window> create_main_window(shell::AppHandle& app) {
  return app.create_window(main_window_options());
}

void hide_quick_window(shell::AppHandle& app) {
  if (auto quick = app.window("quick")) quick->hide();
}

void show_main_window(shell::AppHandle& app) {
  // The closure holds app by reference and may run after this returns, so app must outlive the
  // posted work.
  app.post_main([&app] {
    hide_quick_window(app);
    auto main = app.window("main");
    if (!main) main = create_main_window(app);
    if (!main) return;
    main->unminimize();
    main->show();
    main->set_focus();
  });
}

void on_second_instance(shell::AppHandle& app) { show_main_window(app); }

}  // namespace morvalen

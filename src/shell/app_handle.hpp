#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "shell/runtime.hpp"
#include "shell/state_registry.hpp"
#include "shell/types.hpp"

namespace morvalen::shell {

// What every handler sees of the running application. Methods marked "any thread"
// hop to the main thread themselves.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual const AppContext& context() const = 0;
  virtual StateRegistry& states() = 0;
  virtual Runtime& runtime() = 0;

  // Delivers an event to one window's page; dropped when the window does not exist.
  // Any thread.
  virtual void emit(std::string_view label, std::string_view event, Json payload) = 0;

  // Main thread only.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::shared_ptr<Window> create_window(const WindowOptions& options) = 0;

  // Main thread only.
  virtual Clipboard& clipboard() = 0;
  virtual bool register_hotkey(const Hotkey& hotkey) = 0;  // false: taken
  virtual bool unregister_hotkey(const Hotkey& hotkey) = 0;
  virtual HotkeyStatus hotkey_status(const Hotkey&) { return {}; }
  virtual bool create_tray(const std::string& id, const std::string& tooltip,
                           const std::vector<TrayItem>& items) = 0;
  virtual std::optional<Monitor> monitor_at_cursor() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;

  // Hands an address to the system's default handler (browser, mail program).
  virtual bool open_url(const std::string& url) = 0;

  // Runs fn on the main thread, after the events already queued. Any thread.
  virtual void post_main(std::function<void()> fn) = 0;

  // Asks the event loop to end: the exit-request and exit run events follow, then the
  // process ends with this status. Any thread.
  virtual void request_exit(int status) = 0;

  // Ends the process at once with this status, skipping the run events.
  [[noreturn]] virtual void exit_now(int status) = 0;
};

// The handlers the application installs into the shell.
struct AppHandlers {
  std::function<void(AppHandle&)> on_second_instance;
  std::function<std::string(AppHandle&)> setup;  // empty text = success
  std::function<void(AppHandle&, const std::string& label, WindowEvent)> on_window_event;
  std::function<bool(AppHandle&, Invocation)> invoke;  // false = unknown command
  std::function<void(AppHandle&, RunEvent)> on_run_event;
  std::function<void(AppHandle&, std::uint32_t hotkey_id, bool pressed)> on_global_shortcut;
  std::function<void(AppHandle&, const std::string& item_id)> on_tray_menu;
  std::function<void(AppHandle&, TrayIconEvent)> on_tray_icon;
  std::function<bool(std::string_view url)> on_navigation;          // allow?
  std::function<void(AppHandle&, std::string_view url)> on_refused;  // a refused navigation or new window
};

// Page-to-page events: only the quick window's exchange with the main window.
bool page_event_allowed(std::string_view from, std::string_view to, std::string_view event);

// The shell's command entry: the window's allow list first, then the dispatcher.
void enter_command(AppHandle& app, const AppHandlers& handlers, Invocation invocation);

}  // namespace morvalen::shell

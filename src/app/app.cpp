#include "app/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>

#include "app/capture_commands.hpp"
#include "app/clipboard_guard.hpp"
#include "app/dispatcher.hpp"
#include "bridge/ext_host.hpp"
#include "bridge/ext_register.hpp"
#include "app/main_window.hpp"
#include "app/navigation.hpp"
#include "app/quick_window.hpp"
#include "app/shortcuts.hpp"
#include "app/notifiers.hpp"
#include "app/os_lock_watcher.hpp"
#include "app/states.hpp"
#include "app/tray.hpp"
#include "app/updater/check_loop.hpp"
#include "app/updater/install.hpp"
#include "bridge/ext_bridge_state.hpp"
#include "bridge/ext_pipe.hpp"
#include "platform/credential_backend.hpp"
#include "platform/dbus_types.hpp"
#include "secrets/credential_store.hpp"
#include "secrets/data_dir.hpp"
#include "secrets/sealed_store.hpp"
#include "ssh_agent/ssh_agent_control.hpp"

namespace morvalen {
namespace {

std::atomic<shell::AppHandle*> g_app_handle{nullptr};

// The bridge's state, with its own store of the "ext-pairings" item (a second sealed
// store over the keychain stores' folder and credential store), and its socket server.
// A state managed before set-up (tests) is the one served.
void start_ext_bridge(shell::AppHandle& app) {
  const std::string& identifier = app.context().identifier;
  const auto sealed = app.states().get<SealedStore>();
  const auto credentials = app.states().get<CredentialStore>();
  app.states().manage(std::make_shared<bridge::ExtBridgeState>(
      std::make_unique<bridge::SealedPairingStore>(std::make_shared<SealedStore>(
          sealed ? sealed->dir() : sealed_dir(identifier),
          DeviceKey(identifier, credentials ? credentials->backend()
                                            : platform::make_secret_service_backend()))),
      make_ext_bridge_notifier(app)));
  auto state = app.states().get<bridge::ExtBridgeState>();
  auto& io = app.runtime().io();
  app.runtime().spawn([&io, state, path = bridge::bridge_socket_path(identifier)] {
    return bridge::run_pipe_server(io, state, path);
  });
}

}  // namespace

void manage_initial_states(shell::StateRegistry& states) {
  states.manage(std::make_shared<ClipboardState>());
  states.manage(std::make_shared<CaptureState>());
  states.manage(std::make_shared<ShortcutHolder>());
  states.manage(std::make_shared<SessionFlag>());
  states.manage(std::make_shared<PasswordsFlag>());
  states.manage(std::make_shared<UpdateState>());
}

shell::AppHandlers app_handlers() {
  shell::AppHandlers h;
  h.on_second_instance = on_second_instance;
  h.setup = setup_app;
  h.on_window_event = on_window_event;
  h.invoke = invoke_dispatch;
  h.on_run_event = on_run_event;
  h.on_global_shortcut = on_global_shortcut;
  h.on_tray_menu = on_tray_menu_event;
  h.on_tray_icon = on_tray_icon_event;
  h.on_navigation = on_navigation;
  h.on_refused = [](shell::AppHandle& app, std::string_view url) { open_if_allowed(app, url); };
  return h;
}

shell::AppHandle* global_app_handle() { return g_app_handle.load(); }

std::string setup_app(shell::AppHandle& app) {
  // First, on the GTK thread: the Secret Service read below, the bridge's store and the OS lock
  // watcher speak D-Bus on threads of their own while this thread builds WebKit's classes.
  platform::register_dbus_client_types();
  const std::string& identifier = app.context().identifier;
  // Stores, logs and the web view keep their files there; without it nothing can be kept.
  if (std::string problem = prepare_data_dir(identifier); !problem.empty()) return problem;
  // Every state a command takes is managed before any page runs.
  const auto credentials = platform::make_secret_service_backend();
  auto sealed = std::make_shared<SealedStore>(sealed_dir(identifier), DeviceKey(identifier, credentials));
  app.states().manage(sealed);
  // The page asks for the store's key first thing, on the GTK thread, and its first read is a
  // Secret Service round trip; read here it is cached before the window has loaded.
  asio::post(app.runtime().blocking_pool(), [sealed] { (void)sealed->available(); });
  app.states().manage(std::make_shared<CredentialStore>(identifier, credentials));
  start_ext_bridge(app);
  start_native_host_registration(identifier);  // on a thread of its own, every start
  // The agent starts locked and switched off; the page switches it on.
  app.states().manage(std::make_shared<ssh_agent::SshAgentControl>(
      app.runtime().io(), std::make_shared<ssh_agent::SshAgentState>(make_ssh_agent_notifier(app)),
      [identifier] { return ssh_agent::agent_socket_path(identifier); }));
  if (!create_main_window(app)) return "the main window could not be created";
  if (!build_tray(app)) return "the tray icon could not be built";
  register_main_shortcut_at_start(app);
  shell::AppHandle* expected = nullptr;
  g_app_handle.compare_exchange_strong(expected, &app);  // a second write is ignored
  start_os_lock_watcher();  // after the slot is filled: it reads the slot
  start_update_check_loop(app);
  return {};
}

void on_window_event(shell::AppHandle& app, const std::string& label, shell::WindowEvent event) {
  if (event == shell::WindowEvent::close_requested) {
    // The window manager's close (Alt+F4, the title bar) does what each window's own
    // way out does: main and quick hide, capture is cancelled.
    if (label == "main") {
      if (auto main = app.window("main")) main->hide();
    } else if (label == "quick") {
      hide_quick_window(app);
    } else if (label == "capture") {
      cancel_capture(app);
    }
  } else if (label == "quick" && event == shell::WindowEvent::focus_lost) {
    start_quick_autohide(app);
  }
}

void lock_native_state(shell::AppHandle& app) {
  // Locks the bridge and the SSH agent when their states are managed.
  if (auto ext = app.states().get<bridge::ExtBridgeState>()) ext->lock();
  if (auto agent = app.states().get<ssh_agent::SshAgentControl>()) agent->agent()->lock();
}

void on_run_event(shell::AppHandle& app, shell::RunEvent event) {
  if (event == shell::RunEvent::exit_requested) {
    lock_native_state(app);
    if (auto clipboard = app.states().get<ClipboardState>()) clipboard_guard_clear(*clipboard, app.clipboard());
    if (auto capture = app.states().get<CaptureState>()) {
      std::lock_guard lock(capture->mutex);
      capture->decoded.reset();  // SecureBuffer wipes itself
    }
  } else if (event == shell::RunEvent::exit) {
    // A connected extension learns of the lock before the process, and its sockets, end (the
    // notice is written from the bridge's threads); a peer that does not read is not waited
    // for long.
    if (auto ext = app.states().get<bridge::ExtBridgeState>()) {
      (void)ext->notices().flush(std::chrono::seconds(2));
    }
    // The process ends without dropping its states: the cached device keys go now.
    wipe_cached_device_keys();
    // A ready update that the user did not install is put in place now.
    (void)install_pending_update(app);
  }
}

int run_native_host(const std::string& origin) {
  return bridge::run_native_host(std::string(kAppIdentifier), origin);
}

}  // namespace morvalen

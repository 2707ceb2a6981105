#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/types.hpp"

namespace morvalen::shell::gtk {

// The GTK clipboard, marked for clipboard managers with the password-manager hint.
std::unique_ptr<Clipboard> make_clipboard();

// System-wide shortcuts. Main thread only; the handler runs there too.
class Hotkeys {
 public:
  virtual ~Hotkeys() = default;
  virtual bool grab(const Hotkey& hotkey) = 0;  // false: taken
  virtual bool release(const Hotkey& hotkey) = 0;
  virtual HotkeyStatus status(const Hotkey& hotkey) const = 0;
};
using HotkeyHandler = std::function<void(std::uint32_t id, bool pressed)>;

// Key grabs on the X11 root window; `reach` is what they reach in this session.
std::unique_ptr<Hotkeys> make_x11_hotkeys(HotkeyHandler on_key, HotkeyReach reach);
// The desktop portal's GlobalShortcuts, for the program `app_id`; nullptr when it is not offered.
std::unique_ptr<Hotkeys> make_portal_hotkeys(HotkeyHandler on_key, const std::string& app_id);
// The portal's in a Wayland session that offers it, else the key grabs.
std::unique_ptr<Hotkeys> make_hotkeys(HotkeyHandler on_key, const std::string& app_id);

// The X keysym name of a key of the accelerator grammar ("T" -> "t", "Space" -> "space").
std::string keysym_for(const std::string& key);
// A hotkey in the form of the desktop's shortcut triggers: "CTRL+SHIFT+t".
std::string portal_trigger(const Hotkey& hotkey);

// The notification-area icon, with a menu on right click. Main thread only.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual bool ok() const = 0;
};
struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;
  std::vector<std::uint8_t> icon_png;
  std::function<void(const std::string&)> on_item;
  std::function<void(TrayIconEvent)> on_icon;
};
// A GtkStatusIcon (XEmbed).
std::unique_ptr<Tray> make_status_icon(TraySpec spec);
// A StatusNotifierItem with a dbusmenu menu; nullptr when no StatusNotifierWatcher is on the
// session bus.
std::unique_ptr<Tray> make_status_notifier_item(TraySpec spec);
// The StatusNotifierItem where a watcher is there to show it, else the status icon.
std::unique_ptr<Tray> make_tray(TraySpec spec);

std::optional<Monitor> monitor_at_cursor();
std::optional<Monitor> primary_monitor();

}  // namespace morvalen::shell::gtk

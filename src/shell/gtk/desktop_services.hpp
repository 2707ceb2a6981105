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

// System-wide key grabs on the X11 root window.
class Hotkeys {
 public:
  explicit Hotkeys(std::function<void(std::uint32_t id, bool pressed)> on_key);
  ~Hotkeys();
  bool grab(const Hotkey& hotkey);
  bool release(const Hotkey& hotkey);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A notification-area icon (XEmbed) with a menu on right click.
class Tray {
 public:
  Tray(const std::string& tooltip, const std::vector<TrayItem>& items, const std::vector<std::uint8_t>& icon_png,
       std::function<void(const std::string&)> on_item, std::function<void(TrayIconEvent)> on_icon);
  ~Tray();
  bool ok() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::optional<Monitor> monitor_at_cursor();
std::optional<Monitor> primary_monitor();

}  // namespace morvalen::shell::gtk

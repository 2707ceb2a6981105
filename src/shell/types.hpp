#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/wiping_json.hpp"

namespace morvalen::shell {

using Json = WipingOrderedJson;

// The JSON text a page receives for a value. Texts may carry bytes from outside
// (a program's path, say) that are not UTF-8: each becomes U+FFFD, so serialising
// never fails. Answers may carry keys, so the text wipes itself too.
inline SecretString page_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Answers one command call exactly once; later answers are ignored. Safe from any
// thread: a backend delivers the answer on its main thread.
class Responder {
 public:
  virtual ~Responder() = default;
  void resolve(Json value);
  void reject(std::string text);  // a shell refusal or an ErrorCode text
  bool answered() const { return answered_.load(); }

 protected:
  virtual void deliver(bool ok, Json payload) = 0;

 private:
  std::atomic<bool> answered_{false};
};

struct Invocation {
  std::string command;
  Json args;
  std::string window;  // the calling window's label
  std::shared_ptr<Responder> responder;
};

enum class WindowEvent { close_requested, focused, focus_lost, other };
enum class RunEvent { ready, exit_requested, exit, other };

struct WindowOptions {
  std::string label;
  std::string path = "/";  // page path under the app origin
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool center = true;
  bool focused = true;
  bool transparent = false;
  bool shadow = true;
  std::array<std::uint8_t, 4> background{255, 255, 255, 255};  // RGBA, window and web view
  std::string init_script;  // extra script injected at document start (top frame)
};

// A monitor in physical pixels with its scale factor.
struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
};

// A system-wide key combination; modifiers are kHotkey* bits, key a key name of
// the accelerator grammar ("T", "Space", "F5").
inline constexpr std::uint32_t kHotkeyShift = 1, kHotkeyControl = 2, kHotkeyAlt = 4, kHotkeySuper = 8;
struct Hotkey {
  std::uint32_t modifiers = 0;
  std::string key;
  std::uint32_t id = 0;  // equal for equal combinations
  std::string description;  // what it does, where the desktop lists the program's shortcuts
};

// How a registered hotkey reaches the user.
enum class HotkeyReach {
  global,   // from every program (a key grab of the X11 session)
  desktop,  // bound through the desktop, which may have given it another trigger or none
  window,   // only while one of the program's windows has the focus (no facility for more)
};
struct HotkeyStatus {
  HotkeyReach reach = HotkeyReach::global;
  std::optional<std::string> trigger;  // desktop: its text for what fires it; none yet or none
};

struct TrayItem {
  std::string id;
  std::string text;
  bool separator = false;
};
enum class TrayIconEvent { left_click_up, other };

// The system clipboard, as the guard needs it. Main thread only.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Places the text, marked so clipboard managers keep it out of their history.
  virtual bool set_secret_text(std::string_view text) = 0;
  virtual std::optional<std::string> text() = 0;
  virtual void clear() = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool set_focus() = 0;
  virtual bool unminimize() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_focused() const = 0;
  virtual bool close() = 0;
  virtual bool set_position(int x, int y) = 0;             // physical pixels
  virtual bool set_inner_size(int width, int height) = 0;  // logical pixels
  virtual bool set_background(std::array<std::uint8_t, 4> rgba) = 0;
  virtual std::optional<bool> dark_theme() const = 0;
  virtual bool focus_web_view() = 0;
  // Device pixels per logical pixel, and the client area's top-left corner on the
  // screen in physical pixels (nullopt when it cannot be read).
  virtual double scale_factor() const = 0;
  virtual std::optional<std::pair<int, int>> outer_position() const = 0;
  // The window goes away for good; its label is free again.
  virtual bool destroy() = 0;
};

}  // namespace morvalen::shell

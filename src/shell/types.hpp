#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace morvalen::shell {

using Json = nlohmann::json;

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
  std::string init_script;  // extra script injected at document start (top frame)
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
};

}  // namespace morvalen::shell

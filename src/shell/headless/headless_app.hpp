#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "shell/app_handle.hpp"

namespace morvalen::shell {

// A window of the headless shell: flags and the last values set on it.
class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(std::string label, bool visible) : label_(std::move(label)), visible_(visible) {}
  std::string label() const override { return label_; }
  bool show() override { return visible_ = true; }
  bool hide() override {
    visible_ = false;
    focused_ = false;
    return true;
  }
  bool set_focus() override { return focused_ = true; }
  bool unminimize() override { return true; }
  bool is_visible() const override { return visible_; }
  bool is_focused() const override { return focused_; }
  bool close() override { return !(visible_ = false); }
  bool set_position(int x, int y) override {
    position = {x, y};
    return true;
  }
  bool set_inner_size(int w, int h) override {
    size = {w, h};
    return true;
  }
  bool set_background(std::array<std::uint8_t, 4> rgba) override {
    background = rgba;
    return true;
  }
  std::optional<bool> dark_theme() const override { return dark; }
  bool focus_web_view() override { return true; }
  double scale_factor() const override { return scale; }
  std::optional<std::pair<int, int>> outer_position() const override { return position; }
  bool destroy() override {
    visible_ = focused_ = false;
    if (auto gone = std::move(on_destroy)) gone();
    return true;
  }

  std::pair<int, int> position{0, 0};
  double scale = 1.0;
  std::function<void()> on_destroy;  // set by the app: forgets the window
  std::pair<int, int> size{0, 0};
  std::array<std::uint8_t, 4> background{255, 255, 255, 255};
  std::optional<bool> dark = false;

 private:
  std::string label_;
  bool visible_;
  bool focused_ = false;
};

// A shell without windows for tests: the test's thread is the main thread and
// pumps it; windows are flags; emitted events are recorded.
class HeadlessApp final : public AppHandle {
 public:
  struct Emitted {
    std::string label;
    std::string event;
    Json payload;
  };

  struct Answer {
    bool ok;
    Json value;  // the result, or the refusal text as a JSON string
  };

  class Call {
   public:
    std::optional<Answer> answer() const;
    bool answered() const { return answer().has_value(); }

   private:
    friend class HeadlessApp;
    mutable std::mutex mutex_;
    std::optional<Answer> answer_;
  };

  // Thrown by exit_now, so a test can see the status instead of losing the process.
  struct Exited : std::runtime_error {
    explicit Exited(int s) : std::runtime_error("exit"), status(s) {}
    int status;
  };

  HeadlessApp(AppContext context, AppHandlers handlers, unsigned task_threads = 2);
  ~HeadlessApp() override;

  // The event loop is ready: runs the set-up hook; returns its error text.
  std::string start();

  std::shared_ptr<Call> invoke(std::string window, std::string command, Json args);
  // Pumps the main thread until the call is answered or the time is up.
  std::optional<Answer> invoke_and_wait(std::string window, std::string command, Json args,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

  void window_event(const std::string& label, WindowEvent event);
  void second_instance();

  // Runs what is queued for the main thread; with a predicate, keeps pumping until
  // it holds or the time is up.
  void pump();
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

  std::vector<Emitted> emitted() const;
  std::optional<int> exit_status() const { return exit_status_; }

  // AppHandle
  const AppContext& context() const override { return context_; }
  StateRegistry& states() override { return states_; }
  Runtime& runtime() override { return runtime_; }
  void emit(std::string_view label, std::string_view event, Json payload) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::shared_ptr<Window> create_window(const WindowOptions& options) override;
  bool open_url(const std::string& url) override;
  Clipboard& clipboard() override;
  bool register_hotkey(const Hotkey& hotkey) override;
  bool unregister_hotkey(const Hotkey& hotkey) override;
  HotkeyStatus hotkey_status(const Hotkey&) override { return hotkey_status_; }
  bool create_tray(const std::string& id, const std::string& tooltip,
                   const std::vector<TrayItem>& items) override;
  std::optional<Monitor> monitor_at_cursor() override { return cursor_monitor_; }
  std::optional<Monitor> primary_monitor() override { return primary_monitor_; }
  void post_main(std::function<void()> fn) override;
  void request_exit(int status) override;
  [[noreturn]] void exit_now(int status) override;

  const std::vector<WindowOptions>& created_windows() const { return created_; }
  std::vector<std::string> opened_urls() const;
  void set_opener_result(bool ok) { opener_ok_ = ok; }

  // The fake clipboard: what it holds, and whether this program placed it with the hint.
  struct FakeClipboard final : Clipboard {
    bool set_secret_text(std::string_view t) override;
    std::optional<std::string> text() override { return content; }
    void clear() override { content.reset(), hinted = false; }
    std::optional<std::string> content;
    bool hinted = false;
    bool fail_next_set = false;
  };
  FakeClipboard& fake_clipboard() { return clipboard_; }

  // Hotkeys: those registered now, and combinations another program holds.
  std::vector<Hotkey> hotkeys() const { return hotkeys_; }
  void take_hotkey_elsewhere(std::uint32_t id) { taken_.push_back(id); }
  void press_hotkey(std::uint32_t id, bool pressed = true);
  void set_hotkey_status(HotkeyStatus status) { hotkey_status_ = std::move(status); }
  void tray_menu(const std::string& item) {
    if (handlers_.on_tray_menu) handlers_.on_tray_menu(*this, item);
  }
  void tray_icon(TrayIconEvent e) {
    if (handlers_.on_tray_icon) handlers_.on_tray_icon(*this, e);
  }
  struct Tray {
    std::string id, tooltip;
    std::vector<TrayItem> items;
  };
  std::optional<Tray> tray() const { return tray_; }
  void set_monitors(std::optional<Monitor> cursor, std::optional<Monitor> primary) {
    cursor_monitor_ = cursor;
    primary_monitor_ = primary;
  }

 private:
  class Responder;

  AppContext context_;
  AppHandlers handlers_;
  StateRegistry states_;
  asio::io_context main_;
  Runtime runtime_;
  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::vector<WindowOptions> created_;
  std::optional<int> exit_status_;
  std::vector<std::string> opened_;
  FakeClipboard clipboard_;
  std::vector<Hotkey> hotkeys_;
  std::vector<std::uint32_t> taken_;
  HotkeyStatus hotkey_status_;
  std::optional<Tray> tray_;
  std::optional<Monitor> cursor_monitor_ = Monitor{0, 0, 1920, 1080, 1.0};
  std::optional<Monitor> primary_monitor_ = Monitor{0, 0, 1920, 1080, 1.0};
  bool opener_ok_ = true;
};

}  // namespace morvalen::shell

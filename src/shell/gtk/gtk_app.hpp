/*
 * Ties the running shell together in one object that the rest of the program reaches through
 * AppHandle. A GtkAppBuilder first gathers arguments, handlers and states, and its build then
 * yields the app. Windows report back through enter, navigation_allowed and refused, which pass
 * the matter on to the handlers held here. The app owns the state registry and the runtime, so
 * references taken from context, states or runtime are good only while it lives.
 */
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <span>
#include <string>

#include "platform/single_instance.hpp"
#include "shell/app_handle.hpp"
#include "shell/gtk/desktop_services.hpp"

namespace morvalen::shell {

class GtkApp;

class GtkAppBuilder {
 public:
  explicit GtkAppBuilder(std::span<const std::string> args);
  // Replaces the whole set of handlers; a second call does not merge with the first.
  void handlers(AppHandlers h) { handlers_ = std::move(h); }
  StateRegistry& states() { return *states_; }
  // A second launch ends inside build with status 0; nullptr with error on failure.
  std::unique_ptr<GtkApp> build(AppContext context, std::string& error);

 private:
  std::vector<std::string> args_;
  AppHandlers handlers_;
  // Made together with the builder, so states can be filled before build is called.
  std::unique_ptr<StateRegistry> states_ = std::make_unique<StateRegistry>();
};

class GtkApp final : public AppHandle {
 public:
  GtkApp(AppContext context, AppHandlers handlers, std::unique_ptr<StateRegistry> states);
  ~GtkApp() override;

  [[noreturn]] void run();

  const AppContext& context() const override { return context_; }
  StateRegistry& states() override { return *states_; }
  Runtime& runtime() override { return *runtime_; }
  void emit(std::string_view label, std::string_view event, Json payload) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::shared_ptr<Window> create_window(const WindowOptions& options) override;
  void post_main(std::function<void()> fn) override;
  void request_exit(int status) override;
  [[noreturn]] void exit_now(int status) override;

  bool open_url(const std::string& url) override;
  Clipboard& clipboard() override;
  bool register_hotkey(const Hotkey& hotkey) override;
  bool unregister_hotkey(const Hotkey& hotkey) override;
  HotkeyStatus hotkey_status(const Hotkey& hotkey) override;
  bool create_tray(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items) override;
  std::optional<Monitor> monitor_at_cursor() override;
  std::optional<Monitor> primary_monitor() override;

  // Used by the windows.
  void enter(Invocation inv) { enter_command(*this, handlers_, std::move(inv)); }
  // Without an on_navigation handler the answer is false: a page may go nowhere unless a handler
  // says yes.
  bool navigation_allowed(std::string_view url) const {
    return handlers_.on_navigation && handlers_.on_navigation(url);
  }
  void refused(std::string_view url) {
    if (handlers_.on_refused) handlers_.on_refused(*this, url);
  }

  // For tests of the real web view: run the set-up hook, pump the loop, run a
  // function body (awaiting a returned promise) in a window, load foreign content,
  // and replace the system opener.
  void start();
  bool iterate_until(const std::function<bool()>& done, int timeout_ms);
  void evaluate(std::string_view label, const std::string& script,
                std::function<void(std::optional<std::string>)> done);
  void load_html(std::string_view label, const std::string& html, const std::string& base_uri);
  void set_opener(std::function<bool(const std::string&)> opener) { opener_ = std::move(opener); }
  void window_event(const std::string& label, WindowEvent event);
  void window_destroyed(const std::string& label);
  void set_single_instance(std::unique_ptr<platform::SingleInstance> s) { single_ = std::move(s); }

 private:
  class WebWindow;

  // Members are destroyed from the last to the first, so windows_ lets go of its windows while the
  // runtime, the states and the handlers still exist. Keep that order when adding a member that
  // windows use.
  AppContext context_;
  AppHandlers handlers_;
  std::unique_ptr<StateRegistry> states_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<platform::SingleInstance> single_;
  // Keyed by window label; std::less<> lets a string_view be looked up without building a string
  // first.
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
  std::function<bool(const std::string&)> opener_;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<gtk::Hotkeys> hotkeys_;
  std::unique_ptr<gtk::Tray> tray_;
  int exit_status_ = 0;
  bool exiting_ = false;
};

}  // namespace morvalen::shell

#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "shell/app_handle.hpp"

namespace morvalen::shell {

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
  void post_main(std::function<void()> fn) override;
  void request_exit(int status) override;
  [[noreturn]] void exit_now(int status) override;

  const std::vector<WindowOptions>& created_windows() const { return created_; }
  std::vector<std::string> opened_urls() const;
  void set_opener_result(bool ok) { opener_ok_ = ok; }

 private:
  class Responder;
  class FakeWindow;

  AppContext context_;
  AppHandlers handlers_;
  StateRegistry states_;
  asio::io_context main_;
  Runtime runtime_;
  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::vector<WindowOptions> created_;
  std::optional<int> exit_status_;
  std::vector<std::string> opened_;
  bool opener_ok_ = true;
};

}  // namespace morvalen::shell

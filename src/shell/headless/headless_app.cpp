/*
 * Drives the application's handlers from a test and keeps what they produce for later inspection.
 * A command goes from invoke through enter_command with a Responder attached; its answer, like
 * emitted events and exit requests, is queued by post_main and takes effect only when pump runs
 * the queue. Tasks on runtime_ can run meanwhile, so mutex_ guards the window map, the recorded
 * events and the opened URLs, while each Call locks its own answer.
 */
#include "shell/headless/headless_app.hpp"

#include <thread>

namespace morvalen::shell {

// Shares ownership of the Call, and the queued closure does too, so a late answer still has a
// place to go after the caller has dropped its pointer.
class HeadlessApp::Responder final : public shell::Responder {
 public:
  Responder(HeadlessApp& app, std::shared_ptr<Call> call) : app_(app), call_(std::move(call)) {}

 protected:
  void deliver(bool ok, Json payload) override {
    // Answers reach the page on the main thread, as in the real shell.
    // Serialised as the real shell serialises it for the page.
    app_.post_main([call = call_, ok, payload = std::move(payload)] {
      std::lock_guard lock(call->mutex_);
      call->answer_ = Answer{ok, Json::parse(page_text(payload))};
    });
  }

 private:
  HeadlessApp& app_;
  std::shared_ptr<Call> call_;
};


// Stays empty until the closure queued by deliver has run inside a pump.
std::optional<HeadlessApp::Answer> HeadlessApp::Call::answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

HeadlessApp::HeadlessApp(AppContext context, AppHandlers handlers, unsigned task_threads)
    : context_(std::move(context)), handlers_(std::move(handlers)), runtime_(task_threads, 2) {}

// Members declared after runtime_, such as mutex_ and windows_, are destroyed before it. Joining
// the threads here keeps a running task from touching them once they are gone.
HeadlessApp::~HeadlessApp() { runtime_.stop(); }

std::string HeadlessApp::start() { return handlers_.setup ? handlers_.setup(*this) : std::string(); }

std::shared_ptr<HeadlessApp::Call> HeadlessApp::invoke(std::string window, std::string command,
                                                       Json args) {
  auto call = std::make_shared<Call>();
  Invocation inv{std::move(command), std::move(args), std::move(window),
                 std::make_shared<Responder>(*this, call)};
  enter_command(*this, handlers_, std::move(inv));
  return call;
}

// Empty when the time runs out first. Must be called on the thread that pumps, since the answer is
// stored by a queued closure.
std::optional<HeadlessApp::Answer> HeadlessApp::invoke_and_wait(std::string window,
                                                                std::string command, Json args,
                                                                std::chrono::milliseconds timeout) {
  auto call = invoke(std::move(window), std::move(command), std::move(args));
  pump_until([&] { return call->answered(); }, timeout);
  return call->answer();
}

void HeadlessApp::window_event(const std::string& label, WindowEvent event) {
  if (handlers_.on_window_event) handlers_.on_window_event(*this, label, event);
}

void HeadlessApp::second_instance() {
  if (handlers_.on_second_instance) handlers_.on_second_instance(*this);
}

void HeadlessApp::pump() {
  // poll leaves the io_context stopped once it runs out of work, and a stopped context runs
  // nothing posted later; restart clears that state.
  main_.restart();
  main_.poll();
}

// Pumps and tests before looking at the deadline, so a timeout of 0 ms still gets one full pass.
// The short sleep gives runtime threads time to post results.
bool HeadlessApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<HeadlessApp::Emitted> HeadlessApp::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

// Copies the two views because they may not outlive this call. The window is looked up when the
// closure runs, so one created after emit but before the pump still receives the event.
void HeadlessApp::emit(std::string_view label, std::string_view event, Json payload) {
  // Recorded as the page would receive it: serialised as the real shell does.
  post_main([this, label = std::string(label), event = std::string(event), payload = std::move(payload)]() mutable {
    std::lock_guard lock(mutex_);
    if (windows_.find(label) == windows_.end()) return;  // nothing queued for a missing window
    emitted_.push_back({std::move(label), std::move(event), Json::parse(page_text(payload))});
  });
}

std::shared_ptr<Window> HeadlessApp::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> HeadlessApp::create_window(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  if (windows_.count(options.label) != 0) return nullptr;  // labels are unique
  auto w = std::make_shared<HeadlessWindow>(options.label, options.visible);
  w->on_destroy = [this, label = options.label, raw = w.get()] {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    // The pointer check matters when a label is reused: an old window destroyed late must not
    // remove its successor. The callback takes mutex_, so destroy must not be called with it held.
    if (it != windows_.end() && it->second.get() == raw) windows_.erase(it);
  };
  w->background = options.background;
  w->size = {options.width, options.height};
  windows_.emplace(options.label, w);
  created_.push_back(options);
  return w;
}

bool HeadlessApp::FakeClipboard::set_secret_text(std::string_view t) {
  // The failure applies to one call only and leaves the previous content and hint as they were.
  if (fail_next_set) {
    fail_next_set = false;
    return false;
  }
  content = std::string(t);
  hinted = true;
  return true;
}

Clipboard& HeadlessApp::clipboard() { return clipboard_; }

bool HeadlessApp::register_hotkey(const Hotkey& hotkey) {
  for (auto id : taken_) {
    if (id == hotkey.id) return false;
  }
  for (const auto& h : hotkeys_) {
    if (h.id == hotkey.id) return false;
  }
  hotkeys_.push_back(hotkey);
  return true;
}

bool HeadlessApp::unregister_hotkey(const Hotkey& hotkey) {
  const auto before = hotkeys_.size();
  std::erase_if(hotkeys_, [&](const Hotkey& h) { return h.id == hotkey.id; });
  return hotkeys_.size() != before;
}

void HeadlessApp::press_hotkey(std::uint32_t id, bool pressed) {
  if (handlers_.on_global_shortcut) handlers_.on_global_shortcut(*this, id, pressed);
}

bool HeadlessApp::create_tray(const std::string& id, const std::string& tooltip,
                              const std::vector<TrayItem>& items) {
  tray_ = Tray{id, tooltip, items};
  return true;
}

bool HeadlessApp::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return opener_ok_;
}

std::vector<std::string> HeadlessApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void HeadlessApp::post_main(std::function<void()> fn) { asio::post(main_, std::move(fn)); }

// Nothing happens until the next pump. Both run events come before the status is set, so a hook
// still sees the status as it was.
void HeadlessApp::request_exit(int status) {
  post_main([this, status] {
    if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::exit_requested);
    if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::exit);
    exit_status_ = status;
  });
}

void HeadlessApp::exit_now(int status) {
  exit_status_ = status;
  // Thrown from a queued closure, this leaves through poll and pump to the test; no run events are
  // sent.
  throw Exited(status);
}

}  // namespace morvalen::shell

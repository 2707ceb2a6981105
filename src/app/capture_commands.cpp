/*
 * Runs the capture of a QR code from the screen, from opening a selection window to handing over
 * the decoded text. The usual order is start, region, confirm, take; cancel wipes the pending text
 * and closes the window. Coroutines do their window work through on_main and send screen access to
 * the blocking pool. The decoded text waits in CaptureState under its mutex: region answers with a
 * preview only, confirm signals the main page, and take moves the text out.
 */
#include "app/capture_commands.hpp"

#include <cmath>

#include "app/main_window.hpp"
#include "app/states.hpp"
#include "capture/classify.hpp"
#include "capture/geometry.hpp"
#include "capture/region_task.hpp"
#include "platform/desktop_session.hpp"

namespace morvalen {
namespace {

// on_window_event in app.cpp compares against the same text to route a window manager's close to
// cancel_capture, so the two must stay equal.
constexpr std::string_view kCaptureLabel = "capture";

// A CaptureScreen managed in the app's states wins over the system one. The system one is built on
// first use and shared afterwards, so the choice between portal and X11 is made once per process.
std::shared_ptr<CaptureScreen> capture_screen(shell::AppHandle& app) {
  if (auto managed = app.states().get<CaptureScreen>()) return managed;
  static const auto system = std::make_shared<CaptureScreen>(CaptureScreen{
      platform::wayland_session() ? platform::make_portal_screen() : platform::make_x11_screen()});
  return system;
}

// Runs fn on the main thread and resumes the awaiting task with its result. Not a
// coroutine itself, and callers pass named lambdas: g++ 12 destroys temporaries
// inside co_await expressions twice.
template <typename Fn>
auto on_main(shell::AppHandle& app, Fn fn) {
  using Result = std::invoke_result_t<Fn>;
  // The completion handler is move-only; holding it and the function in shared pointers makes the
  // closure given to post_main copyable.
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [&app](auto handler, Fn f) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto work = std::make_shared<Fn>(std::move(f));
        app.post_main([h, work] {
          auto ex = asio::get_associated_executor(*h);
          // The function runs while the capture is being initialised, still on the main thread;
          // only its result travels to the handler's executor, where the coroutine resumes. The
          // result is stored in the closure, so Fn may not return void, which is why some callers
          // return a plain true.
          asio::post(ex, [h, r = (*work)()]() mutable { std::move (*h)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

void wipe_pending(CaptureState& state) {
  std::lock_guard lock(state.mutex);
  state.decoded.reset();  // SecureBuffer zeroes itself
}

// Hides the other windows and puts a new capture window over the monitor, on the
// main thread: false when it could not be built, placed, sized, shown or focused.
void hide_other_windows(shell::AppHandle& app) {
  // An earlier capture window is destroyed, not reused, so that its label is free for the new one.
  if (auto main = app.window("main")) main->hide();
  hide_quick_window(app);
  if (auto old = app.window(kCaptureLabel)) old->destroy();
}

bool open_capture_window(shell::AppHandle& app, const platform::MonitorArea& monitor) {
  hide_other_windows(app);
  auto w = app.create_window(capture_window_options());
  if (!w) return false;
  // The monitor's area is in device pixels, while the window size is given in scaled units: 2560
  // by 1440 at scale 2 becomes 1280 by 720. The position is passed on unscaled. An unusable scale
  // counts as 1.
  const double scale = w->scale_factor() > 0 ? w->scale_factor() : 1.0;
  // The chain stops at the first step that fails, possibly with the window already created; the
  // caller then closes it.
  return w->set_position(monitor.x, monitor.y) &&
         w->set_inner_size(static_cast<int>(std::lround(monitor.width / scale)),
                           static_cast<int>(std::lround(monitor.height / scale))) &&
         w->show() && w->set_focus() && w->focus_web_view();
}

// What is needed to map a rectangle of the page to the screen, read in one visit to the main
// thread so that the values belong together.
struct WindowPlace {
  double scale = 1;
  int x = 0;
  int y = 0;
};

// Absent fields are sent as explicit nulls, so the page finds the same three keys each time. The
// decoded text itself is left out.
shell::Json preview_json(const capture::CapturePreview& p) {
  shell::Json out = shell::Json::object();
  out["kind"] = p.kind;
  out["issuer"] = p.issuer ? shell::Json(*p.issuer) : shell::Json(nullptr);
  out["account"] = p.account ? shell::Json(*p.account) : shell::Json(nullptr);
  return out;
}

// The parameters are taken by value because the coroutine is suspended several times and outlives
// the caller's frame.
asio::awaitable<void> region_body(std::shared_ptr<CommandCall> c,
                                  std::shared_ptr<CaptureState> state, capture::CssRect rect) {
  auto& app = c->app();
  if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) ||
      !std::isfinite(rect.height)) {
    co_return c->fail(ErrorCode::invalid_input);
  }
  const std::string label = c->window();
  const auto read_place = [&app, label]() -> std::optional<WindowPlace> {
    auto w = app.window(label);
    if (!w) return std::nullopt;
    const auto origin = w->outer_position();
    // Written as a negated comparison so that NaN is refused too. There is no fallback to 1 here,
    // since a wrong scale would select a different part of the screen.
    if (!origin || !(w->scale_factor() > 0)) return std::nullopt;
    return WindowPlace{w->scale_factor(), origin->first, origin->second};
  };
  const auto place = co_await on_main(app, read_place);
  if (!place) co_return c->fail(ErrorCode::failed);
  const auto region = capture::css_to_device(rect, place->scale, place->x, place->y);
  // The minimum applies after conversion, so it is measured in device pixels and not in the page's
  // units.
  if (region.width < capture::kMinRegionSide || region.height < capture::kMinRegionSide) {
    co_return c->fail(ErrorCode::invalid_input);
  }
  auto screen = capture_screen(app);
  // A picture taken before the window came shows no window: nothing to hide from it.
  const bool live = !screen->screen->pictured();
  if (live) {
    const auto hide = [&app, label] {
      auto w = app.window(label);
      return w && w->hide();
    };
    const bool hidden = co_await on_main(app, hide);
    if (!hidden) co_return c->fail(ErrorCode::failed);
    // Hiding returns before the desktop has necessarily repainted; without this pause the grab
    // could still show the capture window over the code.
    asio::steady_timer settle(co_await asio::this_coro::executor, screen->settle);
    co_await settle.async_wait(asio::use_awaitable);
  }
  const auto grab = [screen, region]() -> capture::RegionResult {
    // An exception is turned into an error result. Thrown through the co_await, it would skip the
    // step below and leave the window hidden.
    try {
      return capture::capture_region_task(*screen->screen, region);
    } catch (...) {
      return std::string("the grab ended abnormally");
    }
  };
  auto result = co_await app.runtime().run_blocking(grab);
  if (live) {
    // The window returns before the result is examined, so the user can select again after a
    // failed grab or a region without a code.
    const auto show_again = [&app, label] {
      if (auto w = app.window(label)) {
        w->show();
        w->set_focus();
      }
      return true;
    };
    co_await on_main(app, show_again);
  }

  // The result holds an error string, NoQr or the decoded text. The string's content is not passed
  // on; the page gets only the general code.
  if (std::holds_alternative<std::string>(result)) co_return c->fail(ErrorCode::failed);
  if (std::holds_alternative<capture::NoQr>(result)) co_return c->fail(ErrorCode::no_qr);
  SecureBuffer text = std::move(std::get<SecureBuffer>(result));
  // Classification comes before storing, so only text of a recognised kind can become the pending
  // text.
  const auto preview = capture::classify_capture_text(text.text());
  if (!preview) co_return c->fail(ErrorCode::invalid_input);  // text wipes itself
  {
    std::lock_guard lock(state->mutex);
    state->decoded = std::move(text);  // the old text wipes itself
  }
  c->ok(preview_json(*preview));
}

}  // namespace

shell::WindowOptions capture_window_options() {
  shell::WindowOptions o;
  o.label = std::string(kCaptureLabel);
  o.path = "/index.html";
  o.title = "Capturar QR de la pantalla";
  o.decorations = false;
  o.shadow = false;
  o.resizable = false;
  o.skip_taskbar = true;
  o.always_on_top = true;
  // Created hidden, because open_capture_window places and sizes it before showing it. The
  // transparent background lets the screen be seen through it.
  o.visible = false;
  o.transparent = true;
  o.background = {0, 0, 0, 0};
  o.focused = true;
  o.center = false;
  return o;
}

// Works with or without a capture window, so failure paths can call it at any stage. It also drops
// a picture taken earlier, so the next capture does not select from an old one. It touches
// windows, hence capture_start reaches it through on_main.
void close_capture_window(shell::AppHandle& app) {
  if (auto w = app.window(kCaptureLabel)) w->destroy();
  capture_screen(app)->screen->drop_picture();
  show_main_window(app);
}

void capture_start(const std::shared_ptr<CommandCall>& call) {
  auto state = call->state<CaptureState>();
  if (!state) return;
  call->spawn([state](std::shared_ptr<CommandCall> c) -> asio::awaitable<void> {
    // Text left from an earlier capture goes first; otherwise confirming without a new selection
    // would announce the old text.
    wipe_pending(*state);
    auto& app = c->app();
    auto screen = capture_screen(app);
    const auto find_monitor = [screen] {
      std::optional<platform::MonitorArea> m;
      // When the monitors cannot be listed the result stays empty; the picture step is then
      // skipped and the open step below restores the main window and fails.
      if (auto monitors = screen->screen->monitors()) {
        m = capture::capture_monitor(*monitors, screen->screen->pointer());
      }
      return m;
    };
    const auto monitor = co_await app.runtime().run_blocking(find_monitor);
    if (monitor && screen->screen->pictured()) {
      // The desktop pictures the screen without this program's windows on it, after asking
      // the user where it asks; the capture window then selects from that picture.
      const auto hide = [&app] {
        hide_other_windows(app);
        return true;
      };
      // The windows must be hidden and the desktop repainted before take_picture, or they could
      // appear in the picture.
      co_await on_main(app, hide);
      asio::steady_timer settle(co_await asio::this_coro::executor, screen->settle);
      co_await settle.async_wait(asio::use_awaitable);
      const auto picture = [screen] { return screen->screen->take_picture(); };
      const auto taken = co_await app.runtime().run_blocking(picture);
      // The main window was hidden for the picture, so it is brought back before either error is
      // answered. A refusal gets its own code, apart from a technical failure.
      if (taken != platform::Screen::Picture::taken) {
        const auto back = [&app] {
          close_capture_window(app);
          return true;
        };
        co_await on_main(app, back);
        co_return c->fail(taken == platform::Screen::Picture::refused ? ErrorCode::permission_denied
                                                                      : ErrorCode::failed);
      }
    }
    // The monitor is copied into the closure. If opening fails part way, closing removes the
    // partial window and shows the main one again.
    const auto open = [&app, monitor] {
      if (monitor && open_capture_window(app, *monitor)) return true;
      close_capture_window(app);
      return false;
    };
    const bool opened = co_await on_main(app, open);
    if (!opened) co_return c->fail(ErrorCode::failed);
    c->ok();
  });
}

void capture_region(const std::shared_ptr<CommandCall>& call) {
  const auto rect_json = call->args().object("rect");
  if (!call->args_ok()) return;
  ArgReader inner(call->command(), *rect_json);
  capture::CssRect rect;
  // The zeros only keep the reading going: a missing or mistyped field is refused by the check
  // below before the rectangle is used.
  rect.x = inner.number("x").value_or(0);
  rect.y = inner.number("y").value_or(0);
  rect.width = inner.number("width").value_or(0);
  rect.height = inner.number("height").value_or(0);
  if (!inner.ok()) return call->refuse(inner.error());
  auto state = call->state<CaptureState>();
  if (!state) return;
  call->spawn(
      [state, rect](std::shared_ptr<CommandCall> c) { return region_body(c, state, rect); });
}

void capture_confirm(const std::shared_ptr<CommandCall>& call) {
  auto state = call->state<CaptureState>();
  if (!state) return;
  bool pending = false;
  {
    std::lock_guard lock(state->mutex);
    // Read before the window closes, with the lock released before any window work. Confirming
    // with nothing pending still closes the window and answers ok, but sends no event.
    pending = state->decoded.has_value();
  }
  auto& app = call->app();
  close_capture_window(app);
  // The event carries no data; the main page is expected to fetch the text with capture_take,
  // which keeps the secret out of the event.
  if (pending) app.emit("main", "capture:ready", nullptr);
  call->ok();
}

// Takes the app and not a call because a window manager's close arrives here too, without a
// command to answer. A missing state only skips the wipe.
void cancel_capture(shell::AppHandle& app) {
  if (auto state = app.states().get<CaptureState>()) wipe_pending(*state);
  close_capture_window(app);
}

void capture_cancel(const std::shared_ptr<CommandCall>& call) {
  if (!call->state<CaptureState>()) return;
  cancel_capture(call->app());
  call->ok();
}

void capture_take(const std::shared_ptr<CommandCall>& call) {
  auto state = call->state<CaptureState>();
  if (!state) return;
  std::optional<SecureBuffer> taken;
  {
    std::lock_guard lock(state->mutex);
    // Swapping under the lock reads and empties the slot in one step, so the text is handed out
    // once: a second take finds nothing and answers null.
    taken.swap(state->decoded);
  }
  if (!taken) return call->ok(nullptr);
  call->ok(shell::Json(taken->text()));  // taken wipes itself on leaving
}

}  // namespace morvalen

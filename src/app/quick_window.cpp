/*
 * Creates, places, shows and hides the small quick search window, which serves either codes or
 * passwords. Shortcut presses and the quick_open command both end in open_quick_window, which
 * records the space, creates the window if needed, places it while hidden, brings it forward and
 * then tells its page which space to show. The last space is kept in an atomic, and the time of
 * the last bring-forward under a mutex, because the autohide thread reads it. That time keeps a
 * focus loss during opening from hiding the window at once.
 */
#include "app/quick_window.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "app/main_window.hpp"
#include "app/shortcuts.hpp"
#include "app/platform_commands.hpp"
#include "app/states.hpp"
#include "common/spawn_thread.hpp"

namespace morvalen {
namespace {

std::atomic<std::uint8_t> g_space{0};
std::mutex g_shown_mutex;
std::optional<std::chrono::steady_clock::time_point> g_shown_at;

constexpr std::array<std::uint8_t, 4> kLight{255, 255, 255, 255};
constexpr std::array<std::uint8_t, 4> kDark{0x14, 0x1B, 0x2E, 255};

// Casting a NaN or an out-of-range double to int is undefined, so those cases are settled before
// the cast: NaN gives 0 and 1e12 gives the largest int.
int saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);  // truncates toward zero
}

void force_foreground(shell::Window& quick) {
  {
    // The time is noted before the window is touched, so a focus change caused by the calls below
    // already falls within the 700 ms grace period.
    std::lock_guard lock(g_shown_mutex);
    g_shown_at = std::chrono::steady_clock::now();
  }
  quick.unminimize();
  quick.show();
  quick.set_focus();  // the shell presents the window with the current event time
  quick.focus_web_view();
}

}  // namespace

std::string_view quick_space_text(QuickSpace space) {
  return space == QuickSpace::passwords ? "passwords" : "codes";
}

QuickSpace current_quick_space() { return static_cast<QuickSpace>(g_space.load()); }

shell::WindowOptions quick_window_options(QuickSpace space) {
  shell::WindowOptions o;
  o.label = "quick";
  o.path = "/index.html";
  o.title = "B\u00fasqueda r\u00e1pida de Morvalen";
  o.width = 480;
  o.height = 236;
  o.decorations = false;
  o.shadow = true;
  o.resizable = false;
  o.skip_taskbar = true;
  o.always_on_top = true;
  o.visible = false;
  o.transparent = false;
  o.focused = true;
  o.center = false;
  o.background = kLight;
  // Gives a new page its space before its own scripts run. A window that already exists learns of
  // a change through quick:opened instead.
  o.init_script = "window.__MORVALEN_QUICK_SPACE__ = '" + std::string(quick_space_text(space)) +
                  "'; window.__MORVALEN_QUICK_OPAQUE__ = true;";
  return o;
}

// The width is scaled to the monitor's pixels before centring. At 1920x1080 with scale 1.25 the
// window is 600 wide, so x is (1920 - 600) / 2 = 660 and y is 194, both added to the monitor's
// origin.
std::pair<int, int> quick_window_position(const shell::Monitor& m) {
  const int w = saturate(480.0 * m.scale);
  const int h = saturate(static_cast<double>(m.height) * 0.18);
  return {m.x + (m.width - w) / 2, m.y + h};
}

std::optional<int> quick_window_height(double requested) {
  if (!std::isfinite(requested)) return std::nullopt;
  // The limits keep the cast in range: 50 becomes 120, 300.7 becomes 300 and 9000 becomes 640.
  return static_cast<int>(std::clamp(requested, 120.0, 640.0));
}

void open_quick_window(shell::AppHandle& app, QuickSpace space) {
  g_space.store(static_cast<std::uint8_t>(space));
  auto quick = app.window("quick");
  if (!quick) {
    quick = app.create_window(quick_window_options(space));
    if (!quick) return;
    if (const auto dark = quick->dark_theme()) quick->set_background(*dark ? kDark : kLight);
  }
  // A visible window stays where it is, even when the space changes. With no monitor found, the
  // position is left alone.
  if (!quick->is_visible()) {
    auto monitor = app.monitor_at_cursor();
    if (!monitor) monitor = app.primary_monitor();
    if (monitor) {
      const auto [left, top] = quick_window_position(*monitor);
      quick->set_position(left, top);
    }
  }
  force_foreground(*quick);
  app.emit("quick", "quick:opened", shell::Json{{"space", quick_space_text(space)}});
}

void toggle_quick_window(shell::AppHandle& app, QuickSpace space) {
  auto quick = app.window("quick");
  // Only the same space closes the window; asking for the other one while it is open switches it
  // over.
  if (quick && quick->is_visible() && current_quick_space() == space) {
    quick->hide();
    return;
  }
  open_quick_window(app, space);
}

void focus_quick_window(shell::AppHandle& app) {
  auto quick = app.window("quick");
  if (quick && quick->is_visible()) force_foreground(*quick);
}

void hide_quick_if_unfocused(shell::AppHandle& app) {
  auto quick = app.window("quick");
  if (quick && quick->is_visible() && !quick->is_focused()) quick->hide();
}

void start_quick_autohide(shell::AppHandle& app) {
  spawn_detached([&app] {
    std::this_thread::sleep_for(std::chrono::milliseconds(180));
    {
      std::lock_guard lock(g_shown_mutex);
      // Shown at 0 ms and unfocused at 300 ms, the check runs at about 480 ms and gives up;
      // unfocused at 600 ms, it runs at 780 ms and goes on. Giving up schedules no later check.
      if (g_shown_at && std::chrono::steady_clock::now() - *g_shown_at < std::chrono::milliseconds(700)) return;
    }
    // Window state is read on the main thread, where focus may have returned by then.
    app.post_main([&app] { hide_quick_if_unfocused(app); });
  });
}

void on_global_shortcut(shell::AppHandle& app, std::uint32_t hotkey_id, bool pressed) {
  if (!pressed) return;
  const std::uint32_t passwords_id = passwords_shortcut_id();
  // Zero means no passwords shortcut is registered, so it must not match. Any other id is taken as
  // the main shortcut.
  if (passwords_id != 0 && hotkey_id == passwords_id) {
    auto flag = app.states().get<PasswordsFlag>();
    if (flag && flag->unlocked.load()) {
      toggle_quick_window(app, QuickSpace::passwords);
    } else {
      show_main_window(app);
      app.emit("main", "quick:unlock-passwords", nullptr);
    }
    return;
  }
  auto session = app.states().get<SessionFlag>();
  if (session && session->unlocked.load()) {
    toggle_quick_window(app, QuickSpace::codes);
  } else {
    show_main_window(app);
  }
}

void quick_open(const std::shared_ptr<CommandCall>& call) {
  const auto space = read_space(call->args(), "space");
  if (!call->args_ok()) return;
  open_quick_window(call->app(), *space == "passwords" ? QuickSpace::passwords : QuickSpace::codes);
  call->ok();
}

void quick_hide(const std::shared_ptr<CommandCall>& call) {
  hide_quick_window(call->app());
  call->ok();
}

void quick_focus(const std::shared_ptr<CommandCall>& call) {
  auto& app = call->app();
  app.post_main([&app] { focus_quick_window(app); });
  call->ok();
}

void quick_resize(const std::shared_ptr<CommandCall>& call) {
  const auto height = call->args().number("height");
  if (!call->args_ok()) return;
  // A non-finite height changes nothing and is still answered with ok.
  if (const auto h = quick_window_height(*height)) {
    if (auto quick = call->app().window("quick")) quick->set_inner_size(480, *h);
  }
  call->ok();
}

}  // namespace morvalen

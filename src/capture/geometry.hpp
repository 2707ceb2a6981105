#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/screen.hpp"

namespace morvalen::capture {

// The selection as the page sends it: CSS pixels of the capture window's client area.
struct CssRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A region of the virtual screen in physical pixels.
struct DeviceRegion {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

inline constexpr std::int64_t kMinRegionSide = 16;

// Rounds halves away from zero and saturates; NaN gives 0.
std::int32_t round_to_i32(double v);
std::int64_t round_to_i64(double v);

// Scales the selection by the window's scale factor and moves it by the window's
// client origin (physical pixels).
DeviceRegion css_to_device(const CssRect& rect, double scale, std::int64_t origin_x,
                           std::int64_t origin_y);

// The monitor that holds the point (left and top edges inclusive), if any.
std::optional<platform::MonitorArea> monitor_at(std::span<const platform::MonitorArea> monitors,
                                                std::int64_t x, std::int64_t y);

// Where the capture window goes: the monitor under the pointer; else the primary
// one; X11 may flag none as primary, and then the first monitor stands in.
std::optional<platform::MonitorArea> capture_monitor(
    std::span<const platform::MonitorArea> monitors, std::optional<platform::ScreenPoint> pointer);

// The region cut to the monitor under its centre, in screen coordinates; an error
// text (kept inside the program) when there is no such monitor.
struct GrabArea {
  int x = 0;
  int y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::variant<GrabArea, std::string> clamp_to_monitor(
    const DeviceRegion& region, std::span<const platform::MonitorArea> monitors);

}  // namespace morvalen::capture

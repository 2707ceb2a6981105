/*
 * Turns a selection in CSS pixels into a rectangle that can be grabbed from a single monitor.
 * css_to_device scales and shifts the selection into virtual-screen pixels; clamp_to_monitor then
 * finds the monitor under its centre and cuts the region to it. capture_monitor answers a separate
 * question, where the capture window belongs, with the same point test. No state is kept between
 * calls.
 */
#include "capture/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvalen::capture {
namespace {

template <typename Int>
Int round_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  // Casting a double outside the integer's range is undefined behaviour, so both limits are tested
  // before the cast. For 64 bits the maximum turns into 2^63 as a double, one more than fits,
  // which is why the upper test must include equality.
  if (r <= static_cast<double>(std::numeric_limits<Int>::min())) {
    return std::numeric_limits<Int>::min();
  }
  if (r >= static_cast<double>(std::numeric_limits<Int>::max())) {
    return std::numeric_limits<Int>::max();
  }
  return static_cast<Int>(r);
}

// Right and bottom edges are exclusive, so side-by-side monitors never both claim a point: with x
// 0 and width 1920, 1919 is inside and 1920 is not. Widening before the addition keeps the sum
// from overflowing.
bool contains(const platform::MonitorArea& m, std::int64_t x, std::int64_t y) {
  return x >= m.x && y >= m.y && x < static_cast<std::int64_t>(m.x) + m.width &&
         y < static_cast<std::int64_t>(m.y) + m.height;
}

std::uint32_t to_u32(std::int64_t v) {
  if (v <= 0) return 0;
  if (v >= std::numeric_limits<std::uint32_t>::max())
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::int32_t round_to_i32(double v) { return round_saturating<std::int32_t>(v); }
std::int64_t round_to_i64(double v) { return round_saturating<std::int64_t>(v); }

DeviceRegion css_to_device(const CssRect& rect, double scale, std::int64_t origin_x,
                           std::int64_t origin_y) {
  DeviceRegion r;
  // The origin is added after rounding, so it shifts the result by whole pixels: x 10.5 at scale
  // 1.5 gives 15.75, rounds to 16, and with origin 1920 becomes 1936.
  r.left = static_cast<std::int64_t>(round_to_i32(rect.x * scale)) + origin_x;
  r.top = static_cast<std::int64_t>(round_to_i32(rect.y * scale)) + origin_y;
  r.width = round_to_i64(rect.width * scale);
  r.height = round_to_i64(rect.height * scale);
  return r;
}

std::optional<platform::MonitorArea> monitor_at(std::span<const platform::MonitorArea> monitors,
                                                std::int64_t x, std::int64_t y) {
  for (const auto& m : monitors) {
    if (contains(m, x, y)) return m;
  }
  return std::nullopt;
}

std::optional<platform::MonitorArea> capture_monitor(
    std::span<const platform::MonitorArea> monitors, std::optional<platform::ScreenPoint> pointer) {
  // A pointer that lies on no monitor is treated like a missing one and falls through to the
  // primary monitor.
  if (pointer) {
    if (auto m = monitor_at(monitors, pointer->x, pointer->y)) return m;
  }
  for (const auto& m : monitors) {
    if (m.primary) return m;
  }
  if (!monitors.empty()) return monitors.front();
  return std::nullopt;
}

std::variant<GrabArea, std::string> clamp_to_monitor(
    const DeviceRegion& region, std::span<const platform::MonitorArea> monitors) {
  // Sizes count as unsigned 32-bit values; a larger one saturates instead of wrapping.
  const std::int64_t width = to_u32(region.width);
  const std::int64_t height = to_u32(region.height);
  const auto monitor = monitor_at(monitors, region.left + width / 2, region.top + height / 2);
  if (!monitor) return std::string("Not found monitor");
  const std::int64_t mw = monitor->width;
  const std::int64_t mh = monitor->height;
  if (mw <= 0 || mh <= 0) return std::string("monitor without area");
  // The region's intersection with the monitor: a part cut on the left or top
  // shortens the region instead of moving it over pixels nobody selected.
  const std::int64_t left = region.left - monitor->x;
  const std::int64_t top = region.top - monitor->y;
  // Example: a monitor at x 1920, 1920 wide, and a region at 1900, 100 wide. The centre 1950 lies
  // on the monitor, left is -20, rx becomes 0 and cw is min(1920, 80) - 0 = 80, so the grab starts
  // at 1920 and is 80 wide.
  const std::int64_t rx = std::clamp<std::int64_t>(left, 0, mw - 1);
  const std::int64_t ry = std::clamp<std::int64_t>(top, 0, mh - 1);
  const std::int64_t cw = std::min(mw, left + width) - rx;
  const std::int64_t ch = std::min(mh, top + height) - ry;
  // A region without width or height ends here: its centre may lie on a monitor, but the cut size
  // comes out as 0.
  if (cw <= 0 || ch <= 0 || rx + cw > mw || ry + ch > mh) {
    return "Region (" + std::to_string(rx) + ", " + std::to_string(ry) + ", " + std::to_string(cw) +
           ", " + std::to_string(ch) + ") outside the monitor " + std::to_string(mw) + "x" +
           std::to_string(mh);
  }
  return GrabArea{static_cast<int>(monitor->x + rx), static_cast<int>(monitor->y + ry),
                  static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch)};
}

}  // namespace morvalen::capture

/*
 * Checks the arithmetic that turns a CSS rectangle into an area of the screen that can be grabbed.
 * The rectangle is scaled and offset to a device region, a monitor is chosen from the pointer, and
 * the region is cut to the monitor that holds its centre. The last two steps run mainly against
 * one shared three-monitor layout, so a change to kThree changes expected values in several tests.
 */
#include "capture/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace morvalen::capture {
namespace {

using platform::MonitorArea;

// The offset is added after scaling: 10 * 2.0 + 100 = 120 for the left edge, while width and
// height take no offset. In the last row 1e12 saturates to the 32-bit maximum first and the offset
// 5 is then added in 64 bits, so left ends above that maximum; the width saturates at the 64-bit
// limit instead.
TEST(CssToDevice, ScalesRoundsAndMoves) {
  struct {
    CssRect css;
    double scale;
    std::int64_t ox, oy;
    DeviceRegion out;
  } cases[] = {
      {{10, 10, 10, 10}, 2.0, 100, 50, {120, 70, 20, 20}},
      {{10, 10, 10, 10}, 1.0, 0, 0, {10, 10, 10, 10}},
      {{0.5, -0.5, 2.5, 1.25}, 1.0, 0, 0, {1, -1, 3, 1}},  // halves away from zero
      {{1.25, 0, 1.25, 7.25}, 2.0, 0, 0, {3, 0, 3, 15}},
      {{0, 0, 10, 10}, 1.5, -1920, 0, {-1920, 0, 15, 15}},
      {{1e12, -1e12, 1e30, 1},
       1.0,
       5,
       0,
       {std::numeric_limits<std::int32_t>::max() + std::int64_t{5},
        std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int64_t>::max(), 1}},
  };
  for (const auto& c : cases) {
    const auto r = css_to_device(c.css, c.scale, c.ox, c.oy);
    EXPECT_EQ(r.left, c.out.left);
    EXPECT_EQ(r.top, c.out.top);
    EXPECT_EQ(r.width, c.out.width);
    EXPECT_EQ(r.height, c.out.height);
  }
  // NaN compares false with both range limits, so it needs a result of its own, which is 0.
  EXPECT_EQ(round_to_i32(std::nan("")), 0);
  EXPECT_EQ(round_to_i64(-std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::int64_t>::min());
}

// A primary monitor with a larger one to its right and a smaller one to its left.
const std::vector<MonitorArea> kThree = {
    {0, 0, 1920, 1080, true}, {1920, 0, 2560, 1440, false}, {-1280, 200, 1280, 720, false}};

// A monitor owns its left and top edges but not its right and bottom ones: x 1919 is on the first,
// 1920 on the second.
TEST(CaptureMonitor, UnderThePointerElsePrimaryElseFirst) {
  struct {
    std::optional<platform::ScreenPoint> pointer;
    int expected_x;
  } cases[] = {
      {platform::ScreenPoint{2000, 100}, 1920},  // second monitor
      {platform::ScreenPoint{1919, 1079}, 0},    // last pixel of the first
      {platform::ScreenPoint{1920, 0}, 1920},    // first pixel of the second
      {platform::ScreenPoint{-1, 200}, -1280},
      {platform::ScreenPoint{-1, 199}, 0},  // in no monitor: the primary
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto m = capture_monitor(kThree, c.pointer);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->x, c.expected_x);
  }
  const std::vector<MonitorArea> no_primary = {{100, 0, 800, 600, false},
                                               {900, 0, 800, 600, false}};
  // With no primary flag the first monitor in the list wins; an empty list gives no monitor even
  // when the pointer is known.
  EXPECT_EQ(capture_monitor(no_primary, platform::ScreenPoint{-5, -5})->x, 100);
  EXPECT_FALSE(capture_monitor({}, platform::ScreenPoint{0, 0}));
}

// The centre picks the monitor, then the overlap is kept. For centre_on_the_second it lies at 1800
// + 400 / 2 = 2000, so the part left of 1920 is dropped and 2200 - 1920 = 280 pixels remain.
TEST(ClampToMonitor, CutsToTheMonitorUnderTheCentre) {
  struct {
    const char* name;
    DeviceRegion region;
    GrabArea out;
  } cases[] = {
      {"inside", {100, 200, 300, 400}, {100, 200, 300, 400}},
      {"past_the_right_edge", {1800, 100, 200, 100}, {1800, 100, 120, 100}},
      {"past_the_bottom", {10, 1000, 50, 150}, {10, 1000, 50, 80}},
      {"centre_on_the_second", {1800, 0, 400, 100}, {1920, 0, 280, 100}},
      {"second_monitor_bottom", {3000, 1380, 100, 100}, {3000, 1380, 100, 60}},
      {"left_monitor_negative", {-1300, 300, 200, 100}, {-1280, 300, 180, 100}},
  };
  for (const auto& c : cases) {
    const auto r = clamp_to_monitor(c.region, kThree);
    ASSERT_TRUE(std::holds_alternative<GrabArea>(r)) << c.name;
    const auto a = std::get<GrabArea>(r);
    EXPECT_EQ(a.x, c.out.x) << c.name;
    EXPECT_EQ(a.y, c.out.y) << c.name;
    EXPECT_EQ(a.width, c.out.width) << c.name;
    EXPECT_EQ(a.height, c.out.height) << c.name;
  }
}

TEST(ClampToMonitor, RefusesARegionWhoseCentreIsOnNoMonitor) {
  const DeviceRegion cases[] = {
      {-1280, 0, 100, 100},                                   // above the left monitor
      {0, 1100, 100, 100},                                    // below the primary
      {0, 0, std::numeric_limits<std::int64_t>::max(), 100},  // width saturates far away
  };
  for (const auto& r : cases) {
    const auto out = clamp_to_monitor(r, kThree);
    ASSERT_TRUE(std::holds_alternative<std::string>(out));
    EXPECT_EQ(std::get<std::string>(out), "Not found monitor");
  }
  // A monitor of zero size contains no point, so the centre (10, 10) is refused although the
  // monitor is primary: there is no fallback here as there is in capture_monitor.
  const std::vector<MonitorArea> empty_monitor = {{0, 0, 0, 0, true}};
  EXPECT_TRUE(std::holds_alternative<std::string>(clamp_to_monitor({0, 0, 20, 20}, empty_monitor)));
}

}  // namespace
}  // namespace morvalen::capture

/*
 * Serves the Screen interface from values a test sets: a monitor list, a pointer position and one
 * picture placed on the virtual screen. grab copies the requested rectangle out of that picture
 * and records the request, which grabs returns for checking. One mutex covers all of this state,
 * so a test can change the screen while another thread reads it.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen.hpp"

namespace morvalen::testing {

// A virtual screen of monitors over one picture; records each grab.
class FakeScreen final : public platform::Screen {
 public:
  struct Grab {
    int x, y;
    std::uint32_t width, height;
  };

  std::optional<std::vector<platform::MonitorArea>> monitors() override {
    std::lock_guard lock(mutex_);
    return monitors_;
  }
  std::optional<platform::ScreenPoint> pointer() override {
    std::lock_guard lock(mutex_);
    return pointer_;
  }
  std::optional<platform::RgbaImage> grab(int x, int y, std::uint32_t w, std::uint32_t h) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so a grab made to fail is listed too.
    grabs_.push_back({x, y, w, h});
    if (fail_grab_) return std::nullopt;
    platform::RgbaImage out;
    out.width = w;
    out.height = h;
    // Starts as opaque white; pixels outside the picture keep that value.
    out.pixels.assign(static_cast<std::size_t>(w) * h * 4, 255);
    // The picture's pixel (0, 0) is the virtual screen's (origin_x, origin_y).
    for (std::uint32_t row = 0; row < h; ++row) {
      for (std::uint32_t col = 0; col < w; ++col) {
        // With origin_x_ at -1920, a grab at x = -1900 reads picture column 20 for its column 0:
        // -1900 + 0 + 1920.
        const long px = static_cast<long>(x) + col - origin_x_;
        const long py = static_cast<long>(y) + row - origin_y_;
        if (px < 0 || py < 0 || px >= picture_.width || py >= picture_.height) continue;
        const auto* src =
            &picture_.pixels[(static_cast<std::size_t>(py) * picture_.width + px) * 4];
        std::copy_n(src, 4, &out.pixels[(static_cast<std::size_t>(row) * w + col) * 4]);
      }
    }
    return out;
  }

  // An empty optional makes monitors() return no value, which differs from an empty list.
  void set_monitors(std::optional<std::vector<platform::MonitorArea>> m) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(m);
  }
  void set_pointer(std::optional<platform::ScreenPoint> p) {
    std::lock_guard lock(mutex_);
    pointer_ = p;
  }
  void set_picture(platform::RgbaImage picture, int origin_x = 0, int origin_y = 0) {
    std::lock_guard lock(mutex_);
    picture_ = std::move(picture);
    origin_x_ = origin_x;
    origin_y_ = origin_y;
  }
  void fail_grabs(bool fail) {
    std::lock_guard lock(mutex_);
    fail_grab_ = fail;
  }
  std::vector<Grab> grabs() const {
    std::lock_guard lock(mutex_);
    return grabs_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<platform::MonitorArea>> monitors_ =
      std::vector<platform::MonitorArea>{{0, 0, 1920, 1080, true}};
  std::optional<platform::ScreenPoint> pointer_ = platform::ScreenPoint{10, 10};
  platform::RgbaImage picture_;
  int origin_x_ = 0;
  int origin_y_ = 0;
  bool fail_grab_ = false;
  std::vector<Grab> grabs_;
};

}  // namespace morvalen::testing

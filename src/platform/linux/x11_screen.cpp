/*
 * Reads the monitor layout, the pointer position and screen pixels from the X server. Each method
 * opens a connection, makes its requests and closes it on return, so X11Screen holds no state
 * between calls. An unreachable server gives nullopt. Pixels pass from an XImage through
 * to_rgba(), which has a quick path for the common 32-bit layout and a general one driven by the
 * colour masks.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <bit>

#include "platform/screen.hpp"

namespace morvalen::platform {
namespace {

// One connection per call, so threads never share an Xlib display.
class Connection {
 public:
  Connection() : display_(XOpenDisplay(nullptr)) {}
  ~Connection() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  // A copy would close the same display twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_;
};

// For a zero mask countr_zero gives the full bit width, and shifting by that much is undefined.
int shift_of(unsigned long mask) { return mask == 0 ? 0 : std::countr_zero(mask); }

// Scales one colour field to 0..255. With mask 0xf800 the shift is 11 and max is 31, so a field
// value of 16 becomes 16 * 255 / 31 = 131.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const unsigned long value = (pixel & mask) >> shift_of(mask);
  const unsigned long max = mask >> shift_of(mask);
  return static_cast<std::uint8_t>(max == 255 ? value : value * 255 / max);
}

void to_rgba(XImage* image, RgbaImage& out) {
  const std::size_t w = out.width;
  const std::size_t h = out.height;
  // With these masks and this byte order a pixel lies in memory as blue, green, red and an unused
  // byte, so bytes can be swapped directly without XGetPixel.
  const bool bgrx = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                    image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                    image->blue_mask == 0xff;
  for (std::size_t y = 0; y < h; ++y) {
    std::uint8_t* dst = out.pixels.data() + y * w * 4;
    if (bgrx) {
      // Source rows may be padded, so they advance by bytes_per_line; the output rows are packed
      // at w * 4.
      const auto* src = reinterpret_cast<const std::uint8_t*>(image->data) +
                        y * static_cast<std::size_t>(image->bytes_per_line);
      for (std::size_t x = 0; x < w; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
      continue;
    }
    for (std::size_t x = 0; x < w; ++x, dst += 4) {
      const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      dst[0] = channel(p, image->red_mask);
      dst[1] = channel(p, image->green_mask);
      dst[2] = channel(p, image->blue_mask);
      dst[3] = 255;
    }
  }
}

class X11Screen final : public Screen {
 public:
  std::optional<std::vector<MonitorArea>> monitors() override {
    Connection c;
    if (c.get() == nullptr) return std::nullopt;
    Display* d = c.get();
    const Window root = DefaultRootWindow(d);
    std::vector<MonitorArea> out;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // Monitors came with RandR 1.5; asking an older server would be a protocol error.
    if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
      int count = 0;
      // True limits the answer to active monitors.
      XRRMonitorInfo* info = XRRGetMonitors(d, root, True, &count);
      for (int i = 0; info != nullptr && i < count; ++i) {
        out.push_back({info[i].x, info[i].y, info[i].width, info[i].height, info[i].primary != 0});
      }
      if (info != nullptr) XRRFreeMonitors(info);
    }
    // Also reached when RandR reports no monitors, so a list that is returned has at least one
    // area.
    if (out.empty()) {
      // Without RandR the screen is one monitor.
      const int s = DefaultScreen(d);
      out.push_back({0, 0, DisplayWidth(d, s), DisplayHeight(d, s), true});
    }
    return out;
  }

  std::optional<ScreenPoint> pointer() override {
    Connection c;
    if (c.get() == nullptr) return std::nullopt;
    Window root_return = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int win_x = 0;
    int win_y = 0;
    unsigned int mask = 0;
    // False means the pointer is on another X screen than this root window.
    if (!XQueryPointer(c.get(), DefaultRootWindow(c.get()), &root_return, &child, &root_x, &root_y,
                       &win_x, &win_y, &mask)) {
      return std::nullopt;
    }
    return ScreenPoint{root_x, root_y};
  }

  std::optional<RgbaImage> grab(int x, int y, std::uint32_t width, std::uint32_t height) override {
    Connection c;
    if (c.get() == nullptr || width == 0 || height == 0) return std::nullopt;
    Display* d = c.get();
    const int s = DefaultScreen(d);
    // A request outside the root window is a protocol error, which Xlib's default
    // handler turns into an exit: refuse it here instead.
    const long right = static_cast<long>(x) + width;
    // Where long has 64 bits the sums cannot wrap: x = 10 and width = 4294967295 give 4294967305
    // and are refused, where 32-bit arithmetic would give 9. The edges are exclusive, so x = 1820
    // with width 100 still fits a display 1920 wide.
    const long bottom = static_cast<long>(y) + height;
    if (x < 0 || y < 0 || right > DisplayWidth(d, s) || bottom > DisplayHeight(d, s)) {
      return std::nullopt;
    }
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    RgbaImage out;
    out.width = width;
    out.height = height;
    // to_rgba() writes through a raw pointer, so the buffer must have its full size first. The
    // cast comes before the multiplication to keep it out of 32-bit arithmetic.
    out.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
    to_rgba(image, out);
    // The server's copy may show a secret; clear it before Xlib frees it.
    std::fill_n(reinterpret_cast<volatile char*>(image->data),
                static_cast<std::size_t>(image->bytes_per_line) * image->height, 0);
    XDestroyImage(image);
    return out;
  }
};

}  // namespace

std::shared_ptr<Screen> make_x11_screen() { return std::make_shared<X11Screen>(); }

}  // namespace morvalen::platform

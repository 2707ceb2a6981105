#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace morvalen::platform {

// A monitor's area on the virtual screen, in physical pixels.
struct MonitorArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

struct ScreenPoint {
  int x = 0;
  int y = 0;
};

// RGBA pixels, 8 bits per channel, rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

// What screen capture needs of the display server. Callable from any thread.
class Screen {
 public:
  virtual ~Screen() = default;
  // Every monitor; nullopt when the display cannot be reached.
  virtual std::optional<std::vector<MonitorArea>> monitors() = 0;
  virtual std::optional<ScreenPoint> pointer() = 0;
  // The pixels of a region of the virtual screen; nullopt when it cannot be read.
  virtual std::optional<RgbaImage> grab(int x, int y, std::uint32_t width,
                                        std::uint32_t height) = 0;

  // Whether grabs read a picture taken once per capture instead of the live screen: in a
  // Wayland session only the desktop may picture the other programs' windows.
  virtual bool pictured() const { return false; }
  enum class Picture { taken, refused, failed };
  // Takes that picture, with the consent the desktop asks for. Blocking: the user may be
  // deciding meanwhile.
  virtual Picture take_picture() { return Picture::taken; }
  // Forgets the picture; its pixels are wiped.
  virtual void drop_picture() {}
};

// The X11 screen of $DISPLAY; each call opens its own connection.
std::shared_ptr<Screen> make_x11_screen();

// The screen as the desktop portal pictures it (Screenshot), with the monitors and the pointer
// of the X11 screen the windows run on.
std::shared_ptr<Screen> make_portal_screen();

}  // namespace morvalen::platform

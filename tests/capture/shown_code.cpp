#include "capture/shown_code.hpp"

#include <X11/Xlib.h>

#include <stdexcept>

#include "capture/qr_image.hpp"

namespace morvalen::testing {

ShownCode::ShownCode(const std::string& text, int x, int y, bool inverted) {
  const QrModules modules = qrencode(text);
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) throw std::runtime_error("no display");
  display_ = d;
  const int n = static_cast<int>(modules.size());
  side_ = (n + 8) * kModule;
  const int s = DefaultScreen(d);
  XSetWindowAttributes a{};
  a.override_redirect = True;  // no window manager moves it
  a.background_pixel = inverted ? BlackPixel(d, s) : WhitePixel(d, s);
  a.event_mask = ExposureMask;
  window_ = XCreateWindow(d, RootWindow(d, s), x, y, side_, side_, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(d, window_);
  XEvent e;
  XWindowEvent(d, window_, ExposureMask, &e);  // mapped: drawing now shows
  GC gc = XCreateGC(d, window_, 0, nullptr);
  XSetForeground(d, gc, inverted ? WhitePixel(d, s) : BlackPixel(d, s));
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      if (modules[row][col]) {
        XFillRectangle(d, window_, gc, (col + 4) * kModule, (row + 4) * kModule, kModule, kModule);
      }
    }
  }
  XFreeGC(d, gc);
  XSync(d, False);
}

ShownCode::~ShownCode() {
  auto* d = static_cast<Display*>(display_);
  XDestroyWindow(d, window_);
  XCloseDisplay(d);
}

int x_screen_width() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 0;
  const int w = DisplayWidth(d, DefaultScreen(d));
  XCloseDisplay(d);
  return w;
}

}  // namespace morvalen::testing

/*
 * Puts a QR code on the real X screen so that capture tests have something to grab. The
 * constructor draws the modules into a pixmap, makes it the background of a window outside the
 * window manager's control, and returns after the window has been exposed. The object keeps its
 * own display connection, which the destructor closes after the window.
 */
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
  // Four margin modules on both sides are added: 33 modules give (33 + 8) * 4 = 164 pixels.
  side_ = (n + 8) * kModule;
  const int s = DefaultScreen(d);
  // The code is the window's background, so the server repaints it whenever a
  // window above it goes away.
  const unsigned depth = static_cast<unsigned>(DefaultDepth(d, s));
  // Uses the root window's depth because the window below inherits that depth, and X rejects a
  // background pixmap of another one.
  const Pixmap picture = XCreatePixmap(d, RootWindow(d, s), side_, side_, depth);
  GC gc = XCreateGC(d, picture, 0, nullptr);
  XSetForeground(d, gc, inverted ? BlackPixel(d, s) : WhitePixel(d, s));
  XFillRectangle(d, picture, gc, 0, 0, side_, side_);
  XSetForeground(d, gc, inverted ? WhitePixel(d, s) : BlackPixel(d, s));
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      if (modules[row][col]) {
        // The offset of 4 skips the margin, so module (0, 0) starts at pixel (16, 16).
        XFillRectangle(d, picture, gc, (col + 4) * kModule, (row + 4) * kModule, kModule, kModule);
      }
    }
  }
  XFreeGC(d, gc);
  XSetWindowAttributes a{};
  a.override_redirect = True;  // no window manager moves it
  a.background_pixmap = picture;
  a.event_mask = ExposureMask;
  window_ = XCreateWindow(d, RootWindow(d, s), x, y, side_, side_, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixmap | CWEventMask, &a);
  // The server keeps the picture alive as long as the window uses it as background.
  XFreePixmap(d, picture);
  XMapRaised(d, window_);
  XEvent e;
  // Blocks until the first Expose event, which arrives only because ExposureMask was selected at
  // creation.
  XWindowEvent(d, window_, ExposureMask, &e);  // mapped and painted
  XSync(d, False);
}

ShownCode::~ShownCode() {
  auto* d = static_cast<Display*>(display_);
  XDestroyWindow(d, window_);
  XCloseDisplay(d);
}

// Opens a short-lived connection of its own; 0 means that no display could be opened.
int x_screen_width() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 0;
  const int w = DisplayWidth(d, DefaultScreen(d));
  XCloseDisplay(d);
  return w;
}

}  // namespace morvalen::testing

#pragma once

namespace morvalen::platform {

// A Wayland session. The program's windows run on XWayland there, where an X11 key grab
// fires only while one of its own windows has the focus and the root window holds none of
// the other programs' pixels: shortcuts and capture go through the desktop portal instead.
bool wayland_session();

}  // namespace morvalen::platform

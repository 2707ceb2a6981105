/*
 * A non-empty XDG_SESSION_TYPE decides alone, so "x11" gives false even with WAYLAND_DISPLAY set;
 * otherwise a non-empty WAYLAND_DISPLAY means Wayland.
 */
#include "platform/desktop_session.hpp"

#include <cstdlib>
#include <string_view>

namespace morvalen::platform {

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type != nullptr && *type != '\0') return std::string_view(type) == "wayland";
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display != nullptr && *display != '\0';
}

}  // namespace morvalen::platform

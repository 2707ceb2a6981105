#pragma once

#include <string>
#include <string_view>

namespace morvalen::shell {

// The script injected at document start into the app's own pages: it defines the
// frozen window.__MORVALEN_SHELL__ for the window with this label.
std::string shell_script(std::string_view label);

}  // namespace morvalen::shell

#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace morvalen::testing {

// GTK on the test's own display. A display on a loaded machine can be slow to take a new
// client, so it is tried for up to 20 s; the error names the display that did not answer.
inline std::string open_test_display() {
  for (int i = 0; i < 40; ++i) {
    if (gtk_init_check(nullptr, nullptr)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const char* display = std::getenv("DISPLAY");
  return std::string("the display ") + (display ? display : "(none: DISPLAY is not set)") +
         " did not answer for 20 s";
}

}  // namespace morvalen::testing

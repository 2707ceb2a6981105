#pragma once

#include <chrono>
#include <memory>

#include "app/command_call.hpp"
#include "platform/screen.hpp"

namespace morvalen {

// The screen the capture commands read, and how long a hidden capture window is
// given to leave it. Tests manage their own; otherwise the X11 screen is used.
struct CaptureScreen {
  std::shared_ptr<platform::Screen> screen;
  std::chrono::milliseconds settle{180};
};

shell::WindowOptions capture_window_options();

// Destroys the capture window if there is one, then brings the main window back.
// Main thread.
void close_capture_window(shell::AppHandle& app);

// What the capture page's cancel does: the kept text is wiped and the window closed.
// Main thread.
void cancel_capture(shell::AppHandle& app);

void capture_start(const std::shared_ptr<CommandCall>& call);
void capture_region(const std::shared_ptr<CommandCall>& call);
void capture_confirm(const std::shared_ptr<CommandCall>& call);
void capture_cancel(const std::shared_ptr<CommandCall>& call);
void capture_take(const std::shared_ptr<CommandCall>& call);

}  // namespace morvalen

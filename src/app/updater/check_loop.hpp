#pragma once

#include <chrono>
#include <functional>

#include <asio.hpp>

#include "shell/app_handle.hpp"

namespace morvalen {

inline constexpr std::chrono::seconds kFirstUpdateCheck{8};
inline constexpr std::chrono::seconds kUpdateCheckInterval{21600};

// How the loop waits; tests pass their own to step through the waits.
using UpdateSleep = std::function<asio::awaitable<void>(std::chrono::seconds)>;
UpdateSleep steady_sleep();

// 8 s after start, then every six hours counted from the end of each check. Never
// ends; errors of a check are dropped.
asio::awaitable<void> update_check_loop(shell::AppHandle& app, UpdateSleep sleep);

// Starts the loop as a task on the application's runtime.
void start_update_check_loop(shell::AppHandle& app);

}  // namespace morvalen

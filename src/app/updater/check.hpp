#pragma once

#include <string>

#include <asio.hpp>

#include "shell/app_handle.hpp"

namespace morvalen {

// One update check under the check lock: asks the endpoint, downloads and checks an
// offered package, and stores ready or rejected. Empty text on success, else the
// error (the caller drops it). Once a package is ready or rejected, later checks in
// this run do nothing.
asio::awaitable<std::string> check_for_update(shell::AppHandle& app);

}  // namespace morvalen

#pragma once

#include <string_view>

#include "shell/app_handle.hpp"

namespace morvalen {

// https with a host and no credentials, or mailto.
bool is_allowed_external_url(std::string_view url);

// Whether a web view may go to this address: the app origin only (plus about:blank
// and, in a development build, the development server).
bool on_navigation(std::string_view url);

// A refused navigation or window request: allowed external addresses go to the
// system's handler, everything else is dropped.
void open_if_allowed(shell::AppHandle& app, std::string_view url);

void main_show(const std::shared_ptr<class CommandCall>& call);
void open_external(const std::shared_ptr<class CommandCall>& call);

}  // namespace morvalen

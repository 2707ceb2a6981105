#include "app/navigation.hpp"

#include "app/command_call.hpp"
#include "app/main_window.hpp"
#include "common/url.hpp"
#include "deployment.hpp"

namespace morvalen {

bool is_allowed_external_url(std::string_view text) {
  const auto url = parse_url(text);
  if (!url) return false;
  if (url->scheme == "mailto") return true;
  return url->scheme == "https" && url->host && !url->host->empty() && url->username.empty() &&
         url->password.empty();
}

bool on_navigation(std::string_view text) {
  const auto url = parse_url(text);
  if (!url) return false;
  if (url->scheme == "morvalen") return url->host && *url->host == "localhost";
  if (url->scheme == "http" || url->scheme == "https") {
    if (url->host && *url->host == "morvalen.localhost") return true;
    // Only the development build may show the development server.
    return deployment::kDevBuild && url->scheme == "http" && url->host && *url->host == "localhost" &&
           url->port == 1420;
  }
  if (url->scheme == "about") return url->href() == "about:blank";
  return false;
}

void open_if_allowed(shell::AppHandle& app, std::string_view url) {
  if (is_allowed_external_url(url)) app.open_url(std::string(url));
}

void main_show(const std::shared_ptr<CommandCall>& call) {
  show_main_window(call->app());
  call->ok();
}

void open_external(const std::shared_ptr<CommandCall>& call) {
  const auto url = call->args().text("url");
  if (!call->args_ok()) return;
  if (!parse_url(*url) || !is_allowed_external_url(*url)) return call->fail(ErrorCode::invalid_input);
  if (!call->app().open_url(*url)) return call->fail(ErrorCode::failed);
  call->ok();
}

}  // namespace morvalen

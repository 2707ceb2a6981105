#include "app/navigation.hpp"

#include "app/command_call.hpp"
#include "app/main_window.hpp"
#include "common/url.hpp"
#include "context/app_context.hpp"

namespace morvalen {

namespace {

// The address as the parser read it, when it may leave the app: the system handler
// gets that, never the raw text the check was made on.
std::optional<std::string> allowed_external_href(std::string_view text) {
  const auto url = parse_url(text);
  if (!url) return std::nullopt;
  const bool allowed = url->scheme == "mailto" || (url->scheme == "https" && url->host && !url->host->empty() &&
                                                   url->username.empty() && url->password.empty());
  return allowed ? std::optional(url->href()) : std::nullopt;
}

}  // namespace

bool is_allowed_external_url(std::string_view text) { return allowed_external_href(text).has_value(); }

bool on_navigation(std::string_view text) {
  // Exactly the origin the shell serves; "http(s)://morvalen.localhost" is any local
  // program's, since that name resolves to the loopback address on any port.
  if (is_app_origin(text)) return true;
  const auto url = parse_url(text);
  return url && url->scheme == "about" && url->href() == "about:blank";
}

void open_if_allowed(shell::AppHandle& app, std::string_view url) {
  if (const auto href = allowed_external_href(url)) app.open_url(*href);
}

void main_show(const std::shared_ptr<CommandCall>& call) {
  show_main_window(call->app());
  call->ok();
}

void open_external(const std::shared_ptr<CommandCall>& call) {
  const auto url = call->args().text("url");
  if (!call->args_ok()) return;
  const auto href = allowed_external_href(*url);
  if (!href) return call->fail(ErrorCode::invalid_input);
  if (!call->app().open_url(*href)) return call->fail(ErrorCode::failed);
  call->ok();
}

}  // namespace morvalen

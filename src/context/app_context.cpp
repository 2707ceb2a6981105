/*
 * Builds the startup settings from compiled-in constants and answers what a window or an origin
 * may do. A malformed version or development address yields nullopt instead of a partly filled
 * context. The window checks read only the command table and the label, so they say nothing about
 * the page's origin, which is_app_origin judges separately.
 */
#include "context/app_context.hpp"

#include "common/url.hpp"
#include "context/asset_server.hpp"
#include "context/policy.hpp"
#include "deployment.hpp"

namespace morvalen {

bool AppContext::allows(std::string_view window_label, std::string_view command) const {
  const CommandInfo* info = find_command(command);
  // An unknown command or label is refused, as the mask of an unknown label is 0. For "quick",
  // platform_info gives 7 & 2 = 2 and passes, while keychain_get gives 1 & 2 = 0.
  return info != nullptr && (info->windows & window_mask(window_label)) != 0;
}

bool AppContext::allows_events(std::string_view window_label) const {
  return window_label == "main" || window_label == "quick";
}

bool AppContext::allows_notifications(std::string_view window_label) const {
  return window_label == "main";
}

bool is_app_origin(std::string_view text) {
  const auto url = parse_url(text);
  // User info is refused up front, because the later comparisons look only at scheme, host and
  // port.
  if (!url || !url->host || !url->username.empty() || !url->password.empty()) return false;
  if (url->scheme == "morvalen") return *url->host == "localhost" && !url->port;
  if (!deployment::kDevBuild) return false;
  const auto dev = parse_url(deployment::kDevServerUrl);
  return dev && url->scheme == dev->scheme && url->host == dev->host && url->port == dev->port;
}

std::optional<AppContext> build_app_context(const AssetTable& assets, const AssetTable& icons) {
  AppContext ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(kAppVersion);
  const auto semver = parse_semver(ctx.version);
  if (!semver) return std::nullopt;
  ctx.semver = *semver;
  ctx.identifier = std::string(kAppIdentifier);
  ctx.package_name = std::string(kPackageName);
  ctx.package_author = deployment::kMaker;
  ctx.package_description = std::string(kProductName) + " \u00b7 " + deployment::kTagline;
  // Copies spans, not bytes, so the tables behind them must outlive the context.
  ctx.assets = assets;
  ctx.development = deployment::kDevBuild;
  ctx.dev_server_url = deployment::kDevServerUrl;
  if (ctx.development) {
    const auto dev = parse_url(ctx.dev_server_url);
    if (!dev || dev->scheme != "http" || !dev->host || dev->host->empty()) return std::nullopt;
    ctx.html_policy = development_policy(deployment_service_origins());
  } else {
    ctx.html_policy = production_policy(deployment_service_origins(), assets.script_hashes);
  }
  for (const auto& icon : icons.assets) {
    if (icon.path != "/128x128.png") continue;
    // An icon that does not decode leaves the windows without one.
    if (auto png = brotli_decode(icon.brotli)) ctx.default_icon_png = std::move(*png);
  }
  ctx.updates.endpoints = {deployment::kUpdateEndpoint};
  ctx.updates.pubkey = deployment::kUpdatePubkey;
  return ctx;
}

}  // namespace morvalen

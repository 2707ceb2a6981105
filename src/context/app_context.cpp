#include "context/app_context.hpp"

#include <charconv>

#include "common/url.hpp"
#include "context/asset_server.hpp"
#include "context/policy.hpp"
#include "deployment.hpp"

namespace morvalen {
namespace {

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// Dot-separated, non-empty, [0-9A-Za-z-]; numeric pre-release identifiers carry no
// leading zero.
bool valid_identifiers(std::string_view text, bool pre_release) {
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (const char c : id) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
      numeric = numeric && digit;
    }
    if (pre_release && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto dot1 = text.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const auto dot2 = text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, dot1), v.major) ||
      !parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1), v.minor) ||
      !parse_number(text.substr(dot2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

bool AppContext::allows(std::string_view window_label, std::string_view command) const {
  const CommandInfo* info = find_command(command);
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

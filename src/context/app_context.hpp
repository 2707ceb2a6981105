#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_table.hpp"
#include "context/command_table.hpp"
#include "context/semver.hpp"

namespace morvalen {

inline constexpr std::string_view kProductName = "Morvalen";
inline constexpr std::string_view kAppVersion = "0.1.69";
inline constexpr std::string_view kAppIdentifier = "orvendal.morvalen.desktop";
inline constexpr std::string_view kPackageName = "morvalen-desktop";

// The compiled-in configuration handed to the shell at start.
struct AppContext {
  std::string product_name;
  std::string version;
  SemVer semver;
  std::string identifier;
  std::string package_name;
  std::string package_author;
  std::string package_description;
  AssetTable assets;
  std::vector<std::uint8_t> default_icon_png;  // empty: windows and the tray get no icon

  // The policy header of HTML answers: the production policy with the script
  // hashes, or the development policy in a development build.
  std::string html_policy;
  bool development = false;
  std::string dev_server_url;  // where a development build loads the page from

  struct UpdateSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // standard base64 of the minisign public-key file
    std::string install_mode = "passive";
    bool require_signed_version = true;  // the trusted comment must name the offered version
    std::string install_path;            // the file an install replaces; empty: this executable
  } updates;

  // Every command grant holds only for pages the application serves itself; the
  // shell checks the origin before it asks this.
  bool allows(std::string_view window_label, std::string_view command) const;
  bool allows_events(std::string_view window_label) const;
  bool allows_notifications(std::string_view window_label) const;
};

// Whether url lies in the origin the shell serves the pages from: the app scheme
// on "localhost", or, in a development build only, the development server's origin.
bool is_app_origin(std::string_view url);

// nullopt on malformed compiled-in data (the version, the development address),
// which stops the program.
std::optional<AppContext> build_app_context(const AssetTable& assets, const AssetTable& icons = {});

}  // namespace morvalen

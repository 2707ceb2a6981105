#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "context/asset_table.hpp"
#include "context/command_table.hpp"

namespace morvalen {

inline constexpr std::string_view kProductName = "Morvalen";
inline constexpr std::string_view kAppVersion = "0.1.69";
inline constexpr std::string_view kAppIdentifier = "orvendal.morvalen.desktop";
inline constexpr std::string_view kPackageName = "morvalen-desktop";

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // pre-release identifiers, without the "-"
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
std::optional<SemVer> parse_semver(std::string_view text);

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

  // Every command grant holds only for pages the application serves itself; the
  // shell checks the origin before it asks this.
  bool allows(std::string_view window_label, std::string_view command) const;
  bool allows_events(std::string_view window_label) const;
  bool allows_notifications(std::string_view window_label) const;
};

// Stops the program (status 101) on malformed compiled-in data, so it returns
// nullopt only when called with a check-only flag in tests.
std::optional<AppContext> build_app_context(const AssetTable& assets);

}  // namespace morvalen

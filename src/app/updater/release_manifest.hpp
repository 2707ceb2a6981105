#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvalen::updater {

// This platform's entry in the manifest's "platforms" table.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// The offered release, as the manifest gave it.
struct Release {
  std::string version;
  std::string date;       // "pub_date", may be empty
  std::string notes;      // may be empty
  std::string url;        // the package address
  std::string signature;  // standard base64 of the minisign signature file
};

// {"version", "notes"?, "pub_date"?, "platforms": {"linux-x86_64": {"url", "signature"}}}.
// nullopt when it is not JSON of that shape or names no package for this platform.
std::optional<Release> parse_release_manifest(std::string_view json);

}  // namespace morvalen::updater

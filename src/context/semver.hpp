#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvalen {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers, without the "-"
  std::string build;  // build metadata, without the "+"
  // Every part counts, build metadata too: a rebuild under new metadata is another release.
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// Semantic Versioning 2.0.0 text; nullopt when it is not one.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace morvalen

#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace morvalen::updater {

struct SignatureRules {
  std::string_view pubkey;      // standard base64 of the minisign public-key file
  std::string_view version;     // the version the manifest announced
  bool require_signed_version;  // a trusted comment without "version:" is refused
};

// The package's minisign signature (standard base64 of the signature file) against
// the configured key, and the trusted comment's "version:" field against the
// announced version. False for every reason to refuse the package.
bool package_signature_valid(const SignatureRules& rules, std::string_view signature,
                             std::span<const std::uint8_t> package);

// A trusted comment's tab-separated fields against the rules: every "version:" field must
// name the announced version; with none, the rules decide.
bool version_field_matches(std::string_view comment, const SignatureRules& rules);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::span<const std::uint8_t> bytes);

}  // namespace morvalen::updater

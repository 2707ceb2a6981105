/*
 * Decides whether a package may be used. The public key and the signature arrive as base64 of
 * whole minisign files, so they are decoded to text, parsed and verified before the version in the
 * signed comment is compared. The comment is read last, once its signature has held.
 */
#include "app/updater/package_signature.hpp"

#include <optional>
#include <string>

#include "app/updater/minisign.hpp"
#include "common/base64.hpp"

namespace morvalen::updater {
namespace {

std::optional<std::string> decode_text(std::string_view b64) {
  auto bytes = base64_decode(b64, Base64Form::standard);
  if (!bytes || !is_utf8(*bytes)) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

bool version_field_matches(std::string_view comment, const SignatureRules& rules) {
  constexpr std::string_view kField = "version:";
  bool named = false;
  while (true) {
    const auto tab = comment.find('\t');
    const auto field = comment.substr(0, tab);
    if (field.starts_with(kField)) {
      // One differing version field refuses the comment, even if another matches. For version
      // 1.2.0, the field "version:1.2.0" passes and "version:1.2" does not.
      if (field.substr(kField.size()) != rules.version) return false;
      named = true;
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  // A comment without a version field passes only if the rules do not require one.
  return named || !rules.require_signed_version;
}

bool is_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t extra;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07;
    } else {
      return false;
    }
    // The lead byte and its extra bytes must all be present: a two-byte lead at the very end
    // leaves 1 byte, and 1 <= 1 refuses it.
    if (bytes.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past the Unicode range. C3 A9 gives 0xE9 and
    // passes; C0 80 gives 0, below the two-byte minimum 0x80.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

bool package_signature_valid(const SignatureRules& rules, std::string_view signature,
                             std::span<const std::uint8_t> package) {
  const auto key_text = decode_text(rules.pubkey);
  const auto sig_text = decode_text(signature);
  if (!key_text || !sig_text) return false;
  const auto key = parse_minisign_public_key(*key_text);
  const auto sig = parse_minisign_signature(*sig_text);
  if (!key || !sig || !minisign_verify(*key, *sig, package)) return false;
  return version_field_matches(sig->trusted_comment, rules);
}

}  // namespace morvalen::updater

/*
 * Wraps the OS credential backend under one service name and derives entry names from account
 * texts. Reads, writes and removals go straight to the backend, and its failures all become
 * keychain_unavailable.
 */
#include "secrets/credential_store.hpp"

#include <cstdint>

#include "secrets/user_hash.hpp"

namespace morvalen {
namespace {

constexpr Status kUnavailable = to_status(ErrorCode::keychain_unavailable);

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF) and no
// control characters.
bool valid_account_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    std::uint32_t cp = 0;
    std::size_t extra = 0;
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      // The lead byte gives the top bits and each continuation byte adds six: C3 A9 gives 3, then
      // (3 << 6) | 0x29 = 0xE9.
      cp = b0 & 0x1F;
      extra = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      cp = b0 & 0x0F;
      extra = 2;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      cp = b0 & 0x07;
      extra = 3;
    } else {
      return false;
    }
    // Since i is below the size, the subtraction cannot wrap; a sequence cut off at the end is
    // refused before its bytes are read.
    if (extra > text.size() - i - 1) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<std::uint8_t>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Two-byte forms need no overlong check, as C0 and C1 are already refused as lead bytes.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (cp < 32 || (cp >= 127 && cp <= 159)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> secret_key_entry_name(std::string_view account) {
  if (account.empty() || account.size() > kAccountMaxBytes) return std::nullopt;
  if (!valid_account_text(account)) return std::nullopt;
  return "secret-key-v1-" + labelled_hash_hex(kSecretKeyEntryLabel, account);
}

CredentialStore::Read CredentialStore::get(std::string_view user) {
  auto read = backend_->read(service_, user);
  if (read.status != kStatusOk) return {kUnavailable, std::nullopt};
  // An absent entry is no error: kStatusOk with no secret passes through.
  return read;
}

Status CredentialStore::set(std::string_view user, std::span<const std::uint8_t> secret) {
  return backend_->write(service_, user, secret) == kStatusOk ? kStatusOk : kUnavailable;
}

Status CredentialStore::remove(std::string_view user) {
  return backend_->remove(service_, user) == kStatusOk ? kStatusOk : kUnavailable;
}

}  // namespace morvalen

/*
 * Derives short, fixed-length names from text with libsodium's SHA-256, using a label to keep
 * different uses of the same text apart.
 */
#include "secrets/user_hash.hpp"

#include <sodium.h>

#include <array>

namespace morvalen {

std::string labelled_hash_hex(std::string_view label, std::string_view text) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()),
                            label.size());
  // Two updates hash the same as the joined string, with no joined copy in memory.
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()),
                            text.size());
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::size_t i = 0; i < 16; ++i) {
    // High half first: the byte 0xa3 becomes "a3".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  // The state may still hold pieces of the text.
  sodium_memzero(&state, sizeof state);
  return out;
}

std::string user_hash(std::string_view text) { return labelled_hash_hex(kUserHashLabel, text); }

}  // namespace morvalen

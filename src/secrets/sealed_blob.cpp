/*
 * Encrypts and decrypts small blobs with libsodium. seal writes the version, the nonce and the
 * cipher's output into one buffer, and open_sealed finds the same parts again by offset. A blob
 * opens only with the key and associated data it was sealed with.
 */
#include "secrets/sealed_blob.hpp"

#include <sodium.h>

namespace morvalen {
namespace {

// The header spells these sizes out without including libsodium; a mismatch stops the build.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kSealedNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kSealedTagBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kSealedKeyBytes);

bool sodium_ready() {
  // Runs once, even with several threads. sodium_init returns 1 when the library was already
  // initialised, which counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> seal(SealKey key, std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> aad) {
  if (!sodium_ready()) return std::nullopt;
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return std::nullopt;
  // Five bytes of plaintext make a 46-byte blob: version at 0, nonce at 1 to 24, ciphertext at 25
  // to 29, tag at 30 to 45.
  std::vector<std::uint8_t> blob(kSealedOverhead + plaintext.size());
  blob[0] = kSealedVersion;
  std::uint8_t* nonce = blob.data() + 1;
  // A nonce must not repeat under one key; 24 random bytes make that practically impossible
  // without a counter.
  randombytes_buf(nonce, kSealedNonceBytes);
  std::uint8_t* out = nonce + kSealedNonceBytes;
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, plaintext.data(), plaintext.size(),
                                                 aad.data(), aad.size(), nullptr, nonce,
                                                 key.data()) != 0 ||
      written != plaintext.size() + kSealedTagBytes) {
    return std::nullopt;
  }
  return blob;
}

std::optional<SecureBuffer> open_sealed(SealKey key, std::span<const std::uint8_t> blob,
                                        std::span<const std::uint8_t> aad) {
  if (!sodium_ready()) return std::nullopt;
  // The size test comes first: it makes blob[0] readable and keeps the subtraction below from
  // wrapping. Exactly 41 bytes is an empty plaintext.
  if (blob.size() < kSealedOverhead || blob[0] != kSealedVersion) return std::nullopt;
  const std::uint8_t* nonce = blob.data() + 1;
  const std::uint8_t* cipher = nonce + kSealedNonceBytes;
  const std::size_t length = blob.size() - kSealedOverhead;
  SecureBuffer plain(length);
  std::uint8_t empty = 0;  // a valid pointer for an empty plaintext
  // The detached form checks the tag before it decrypts anything.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
          length != 0 ? plain.data() : &empty, nullptr, cipher, length, cipher + length, aad.data(),
          aad.size(), nonce, key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace morvalen

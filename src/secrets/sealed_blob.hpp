#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/secure_buffer.hpp"

namespace morvalen {

// Version byte, 24-byte nonce, ciphertext, 16-byte Poly1305 tag:
// XChaCha20-Poly1305 with associated data that the caller supplies and the blob
// does not store.
inline constexpr std::uint8_t kSealedVersion = 1;
inline constexpr std::size_t kSealedNonceBytes = 24;
inline constexpr std::size_t kSealedTagBytes = 16;
inline constexpr std::size_t kSealedOverhead = 1 + kSealedNonceBytes + kSealedTagBytes;
inline constexpr std::size_t kSealedKeyBytes = 32;

using SealKey = std::span<const std::uint8_t, kSealedKeyBytes>;

// nullopt: the plaintext is beyond the cipher's limit or the library failed.
std::optional<std::vector<std::uint8_t>> seal(SealKey key, std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> aad);

// nullopt: too short, unknown version, or the tag does not verify (nothing is
// decrypted then).
std::optional<SecureBuffer> open_sealed(SealKey key, std::span<const std::uint8_t> blob,
                                        std::span<const std::uint8_t> aad);

}  // namespace morvalen

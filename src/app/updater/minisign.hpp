#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvalen::updater {

// A minisign public-key file: an untrusted comment line, then the key line.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A minisign signature file: untrusted comment, signature line, trusted comment,
// and the global signature over the signature and the trusted comment.
struct MinisignSignature {
  bool prehashed = false;  // "ED": the signed message is the BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text);

// The data's signature and the trusted comment's, by the key with the signature's key id.
bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::span<const std::uint8_t> data);

}  // namespace morvalen::updater

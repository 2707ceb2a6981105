/*
 * Derives the text that names a key and the text a remembered approval is stored under.
 */
#include "ssh_agent/fingerprint.hpp"

#include <sodium.h>

#include <array>

#include "common/base64.hpp"

namespace morvalen::ssh_agent {

std::string key_fingerprint(ByteView blob) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), blob.data(), blob.size());
  return "SHA256:" + base64_encode(digest, Base64Form::standard_nofill);
}

std::string approval_key(const std::filesystem::path& program, const std::string& fingerprint) {
  // The fingerprint holds no newline, so the last one always ends the path.
  return program.string() + "\n" + fingerprint;
}

}  // namespace morvalen::ssh_agent

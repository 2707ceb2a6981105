#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secure_buffer.hpp"

namespace morvalen::bridge {

inline constexpr std::string_view kSignedLabel = "tavimoro/v1/desktop-ext/";
inline constexpr std::size_t kScalarBytes = 32;
inline constexpr std::size_t kPointBytes = 65;  // 04 || x || y
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kExtPubMaxBytes = 200;

// The label, the kind, then each field after a line feed; no trailing line feed.
std::vector<std::uint8_t> signed_message(std::string_view kind,
                                         std::span<const std::string_view> fields);
inline std::vector<std::uint8_t> signed_message(std::string_view kind,
                                                std::initializer_list<std::string_view> fields) {
  return signed_message(kind, std::span<const std::string_view>(fields.begin(), fields.size()));
}

// True only for a P-256 SubjectPublicKeyInfo (DER, no trailing bytes, a point on the
// curve) of at most 200 bytes.
bool is_p256_spki(std::span<const std::uint8_t> der);

// extPub as unpadded base64url SPKI; sig as 64 bytes r || s with 1 <= r, s < n.
bool verify_ext_signature(std::string_view ext_pub, std::span<const std::uint8_t> message,
                          std::string_view sig);

// A pairing's desktop key: the private scalar and its public point.
struct DesktopKey {
  SecureBuffer scalar;                          // 32 bytes, big-endian
  std::array<std::uint8_t, kPointBytes> pub{};  // uncompressed
};

// From the stored "desktopSk" text: base64url of 24 to 32 bytes (shorter ones are
// left-padded), a scalar in 1 .. n-1.
std::optional<DesktopKey> desktop_key_from_text(std::string_view text);

// A fresh key: scalar drawn until it is in 1 .. n-1.
std::optional<DesktopKey> new_desktop_key();

// The desktop's deterministic (RFC 6979) ECDSA P-256/SHA-256 signature as 86
// base64url characters; nullopt if the library fails.
std::optional<std::string> desktop_sign(const DesktopKey& key,
                                        std::span<const std::uint8_t> message);

// Same, as the raw 64 bytes r || s.
std::optional<std::array<std::uint8_t, kSignatureBytes>> ecdsa_sign_rfc6979(
    std::span<const std::uint8_t, kScalarBytes> scalar, std::span<const std::uint8_t> message);

// "desktopPub": the fixed 26-byte SPKI prefix and the point, as base64url.
std::string spki_b64url(std::span<const std::uint8_t, kPointBytes> point);

// Draws a random scalar into out (1 .. n-1); false if the library fails.
bool draw_scalar(std::span<std::uint8_t, kScalarBytes> out);

struct WrappedKey {
  std::string space;
  std::string d_pub;
  std::string ct;
  std::string sig;
};

// ECDH with a one-time key, HKDF-SHA256 and AES-256-GCM, signed by the desktop key.
// nullopt on any failure (bad ephPub or nonce, library error); nothing partial.
std::optional<WrappedKey> wrap_key(const DesktopKey& key, std::string_view nonce,
                                   std::string_view pairing_id, std::string_view label,
                                   std::string_view eph_pub, std::span<const std::uint8_t> secret);

nlohmann::json wrapped_key_json(const WrappedKey& key);
nlohmann::json wrapped_keys_json(const std::vector<WrappedKey>& keys);

}  // namespace morvalen::bridge

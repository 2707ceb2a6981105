#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_code.hpp"
#include "common/secure_buffer.hpp"
#include "platform/hello.hpp"

namespace morvalen {

inline constexpr std::size_t kUserIdMaxBytes = 128;
inline constexpr std::size_t kWrapKeyBytes = 32;
inline constexpr std::size_t kBiometricMinSignature = 64;
inline constexpr std::string_view kHelloChallengeLabel = "tavimoro/v1/desktop/hello-challenge/";
inline constexpr std::string_view kBiometricKeyInfo = "tavimoro/v1/desktop/biometric/key";
inline constexpr std::string_view kBiometricFileLabel = "tavimoro/v1/desktop/biometric/";

// 1 to 128 bytes of A-Z, a-z, 0-9, "-" and "_".
bool valid_user_id(std::string_view user_id);

// The Hello key of a user: the identifier, ".hello." and the user's hash.
std::string hello_credential_name(std::string_view identifier, std::string_view user_id);
// What that key signs; the same bytes every time, so the signature is the same too.
std::string hello_challenge(std::string_view user_id);
std::string biometric_associated_data(std::string_view user_id);

std::filesystem::path biometric_dir(std::string_view identifier);
std::filesystem::path biometric_file_path(std::string_view identifier, std::string_view user_id);

// HKDF-SHA256 of the whole signature, no salt: the key that seals the wrap key.
// nullopt for a signature shorter than 64 bytes or a library failure.
std::optional<SecureBuffer> derive_biometric_key(std::span<const std::uint8_t> signature);

// A worker's outcome: the biometric key, the user's cancellation, or an error.
struct BiometricKey {
  Status status = to_status(ErrorCode::failed);
  bool cancelled = false;
  SecureBuffer key;
};

// Workers; each runs on a Hello thread.
bool hello_is_supported(platform::Hello& hello);
bool hello_available(platform::Hello& hello);
BiometricKey hello_create_key(const std::shared_ptr<platform::Hello>& hello,
                              std::string_view identifier, std::string_view user_id);
BiometricKey hello_open_key(const std::shared_ptr<platform::Hello>& hello,
                            std::string_view identifier, std::string_view user_id);
BiometricKey hello_sign_challenge(const std::shared_ptr<platform::Hello>& hello,
                                  platform::HelloKey& credential, std::string_view user_id);
// Every error is ignored.
void hello_delete_key(platform::Hello& hello, std::string_view identifier,
                      std::string_view user_id);

// The file of a user: written to a temporary file, synced and renamed, so a crash
// leaves the old file or the new one. Folder and write failures are logged as
// "save-dir" and "save-write" and answer io.
Status write_biometric_file(const std::filesystem::path& file, std::span<const std::uint8_t> blob);

struct BiometricFile {
  Status status = kStatusOk;  // not_found or io otherwise
  std::vector<std::uint8_t> blob;
};
BiometricFile read_biometric_file(const std::filesystem::path& file);
// Removes the file and any temporary file of an interrupted save; errors are ignored.
void remove_biometric_file(const std::filesystem::path& file);

}  // namespace morvalen

/*
 * Derives a per-user key from a Hello signature and keeps a small per-user blob on disk. The
 * create and open workers both fetch a credential, then hand it to the signing step, which signs a
 * fixed challenge and feeds the signature to HKDF; the same signature therefore leads to the same
 * key, and the key itself is not stored here. The file functions are a separate half: save, read
 * and removal work relative to an opened folder descriptor, and save and removal must agree on how
 * temporary files are named.
 */
#include "secrets/biometric.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/posix_file.hpp"
#include "secrets/biometric_log.hpp"
#include "secrets/data_dir.hpp"
#include "secrets/hello_worker.hpp"
#include "secrets/sealed_blob.hpp"
#include "secrets/user_hash.hpp"

namespace morvalen {
namespace {

constexpr Status kIo = to_status(ErrorCode::io);

// Our files are 73 bytes; reading stops well past that, and a longer file fails to open.
constexpr std::size_t kLargestFile = 4096;

// Explicit ranges keep the locale out of it, and a byte above 0x7F matches none of them whether
// char is signed or not.
bool user_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string os_error_text(int error) { return std::system_category().message(error); }

// Shared by save and removal: "ab.bin" gives "ab.bin.", to which a save adds six random
// characters.
std::string temp_prefix(const std::filesystem::path& file) {
  return file.filename().string() + ".";
}

constexpr RetrievalLabels kCreateLabels{"create", "create-status", "create-credential"};
constexpr RetrievalLabels kOpenLabels{"open", "open-status", "open-credential"};

// The key stays empty and cancelled stays false, so an error is never mistaken for the user's own
// refusal.
BiometricKey fail_with(Status status) { return {status, false, {}}; }

}  // namespace

bool valid_user_id(std::string_view user_id) {
  if (user_id.empty() || user_id.size() > kUserIdMaxBytes) return false;
  for (const char c : user_id) {
    if (!user_id_char(c)) return false;
  }
  return true;
}

std::string hello_credential_name(std::string_view identifier, std::string_view user_id) {
  std::string name(identifier);
  name.append(".hello.");
  name.append(user_hash(user_id));
  return name;
}

std::string hello_challenge(std::string_view user_id) {
  // Changing the label or the order changes the signature, hence the derived key, and blobs sealed
  // under the old key would no longer open.
  std::string text(kHelloChallengeLabel);
  text.append(user_id);
  return text;
}

std::string biometric_associated_data(std::string_view user_id) {
  std::string text(kBiometricFileLabel);
  text.append(user_id);
  return text;
}

std::filesystem::path biometric_dir(std::string_view identifier) {
  return data_dir(identifier) / "biometric";
}

std::filesystem::path biometric_file_path(std::string_view identifier, std::string_view user_id) {
  return biometric_dir(identifier) / (user_hash(user_id) + ".bin");
}

std::optional<SecureBuffer> derive_biometric_key(std::span<const std::uint8_t> signature) {
  if (signature.size() < kBiometricMinSignature) return std::nullopt;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return std::nullopt;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can go before the null check
  // without leaking on either path.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return std::nullopt;
  // A writable array because the parameter constructor takes a non-const pointer; the length 0
  // passed with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(signature.data()), signature.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        const_cast<char*>(kBiometricKeyInfo.data()),
                                        kBiometricKeyInfo.size()),
      OSSL_PARAM_construct_end()};
  SecureBuffer key(kSealedKeyBytes);
  const bool ok = EVP_KDF_derive(ctx, key.data(), key.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);  // clears its copy of the signature
  if (!ok) return std::nullopt;
  return key;
}

// A failed query and a plain "no" both answer false; only the log line tells them apart.
bool hello_is_supported(platform::Hello& hello) {
  const auto support = hello.is_supported();
  if (support.failure) {
    log_hresult("available", *support.failure);
    return false;
  }
  if (!support.supported) {
    write_biometric_log("available", "not-supported");
    return false;
  }
  return true;
}

bool hello_available(platform::Hello& hello) { return hello_is_supported(hello); }

BiometricKey hello_sign_challenge(const std::shared_ptr<platform::Hello>& hello,
                                  platform::HelloKey& credential, std::string_view user_id) {
  const std::string challenge = hello_challenge(user_id);
  auto signed_challenge =
      sign_with_key(hello, credential,
                    {reinterpret_cast<const std::uint8_t*>(challenge.data()), challenge.size()},
                    "sign", kBiometricMinSignature);
  // Cancellation comes back as kStatusOk with an empty key, so a caller must look at cancelled
  // before using the key.
  if (signed_challenge.cancelled) return {kStatusOk, true, {}};
  if (signed_challenge.status != kStatusOk) return fail_with(signed_challenge.status);
  auto key = derive_biometric_key(signed_challenge.signature.span());
  // The signature is all that is needed to derive the key again, so it is wiped whether or not the
  // derivation worked.
  signed_challenge.signature.wipe();
  if (!key) return fail_with(to_status(ErrorCode::failed));
  return {kStatusOk, false, std::move(*key)};
}

BiometricKey hello_create_key(const std::shared_ptr<platform::Hello>& hello,
                              std::string_view identifier, std::string_view user_id) {
  if (!hello_is_supported(*hello)) return fail_with(to_status(ErrorCode::unsupported));
  platform::Hello::Retrieval created;
  {
    // The helper covers only the creation request; signing starts one of its own.
    DialogFocus focus(hello);
    created = hello->request_create(hello_credential_name(identifier, user_id));
  }
  const auto key = take_retrieval(created, kCreateLabels);
  if (key.status != kStatusOk) return fail_with(key.status);
  // The key is not null here: take_retrieval pairs kStatusOk with a null key only when absent_ok
  // is set, and it is left false.
  return hello_sign_challenge(hello, *key.key, user_id);
}

BiometricKey hello_open_key(const std::shared_ptr<platform::Hello>& hello,
                            std::string_view identifier, std::string_view user_id) {
  const auto opened = hello->open(hello_credential_name(identifier, user_id));
  const auto key = take_retrieval(opened, kOpenLabels);
  // A user without a credential ends here with not_found, which is also logged under "open".
  if (key.status != kStatusOk) return fail_with(key.status);
  return hello_sign_challenge(hello, *key.key, user_id);
}

void hello_delete_key(platform::Hello& hello, std::string_view identifier,
                      std::string_view user_id) {
  (void)hello.remove(hello_credential_name(identifier, user_id));
}

Status write_biometric_file(const std::filesystem::path& file, std::span<const std::uint8_t> blob) {
  // The folder, like its files, is never a link: its files are reached through it.
  int error = 0;
  const Fd dir = open_own_folder(file.parent_path(), true, error);
  if (dir.get() < 0) {
    write_biometric_log("save-dir", os_error_text(error));
    return kIo;
  }

  // A name of its own per save: two saves of one user at once never share a file.
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string temp;
  Fd fd;
  // Only a name already taken (EEXIST) is worth another draw; any other error ends the loop at
  // once, and 100 collisions end it too.
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    temp = temp_prefix(file);
    // The subtraction drops the terminating NUL: 62 letters, so the index runs from 0 to 61.
    for (int i = 0; i < 6; ++i) temp += kLetters[randombytes_uniform(sizeof kLetters - 1)];
    // O_EXCL makes the call fail rather than reuse an existing file, and 0600 keeps the blob to
    // its owner from the moment it exists.
    fd = Fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600));
    error = fd.get() < 0 ? errno : 0;
    if (error != 0 && error != EEXIST) break;
  }
  if (fd.get() < 0) {
    write_biometric_log("save-write", os_error_text(error));
    return kIo;
  }
  error = write_all(fd.get(), blob);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  // Closing happens even after a failed write, but the first error is the one kept for the log.
  if (const int closed = fd.close(); closed != 0 && error == 0) error = closed;
  const std::string name = file.filename().string();
  // Both names are in the same folder, so the rename replaces an older file in one step.
  if (error == 0 && ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0)
    error = errno;
  if (error != 0) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    write_biometric_log("save-write", os_error_text(error));
    return kIo;
  }
  ::fsync(dir.get());
  return kStatusOk;
}

BiometricFile read_biometric_file(const std::filesystem::path& file) {
  int error = 0;
  const Fd dir = open_own_folder(file.parent_path(), false, error);
  Fd fd =
      dir.get() < 0 ? Fd() : open_regular_at(dir.get(), file.filename().c_str(), O_RDONLY, error);
  // ENOENT from either step, folder or file, means nothing was saved; every other error is io.
  if (fd.get() < 0) {
    return {to_status(error == ENOENT ? ErrorCode::not_found : ErrorCode::io), {}};
  }
  BiometricFile out;
  const int read = read_all(fd.get(), kLargestFile, out.blob);
  // EFBIG keeps kStatusOk: an oversized file is left to fail when its blob is opened.
  if (read != 0 && read != EFBIG) return {kIo, {}};
  return out;
}

void remove_biometric_file(const std::filesystem::path& file) {
  int error = 0;
  const Fd dir = open_own_folder(file.parent_path(), false, error);
  if (dir.get() < 0) return;
  ::unlinkat(dir.get(), file.filename().c_str(), 0);
  // A temporary file of an interrupted save holds the same kind of blob.
  const std::string prefix = temp_prefix(file);
  // The listing takes over the descriptor it is given and closes it in closedir, so it gets a
  // duplicate and dir stays usable for unlinkat.
  DIR* listing = ::fdopendir(::dup(dir.get()));
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // The exact length limits the match to names a save can make: for "ab.bin" the prefix has 7
    // characters, so only 13-character names qualify.
    if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix) {
      ::unlinkat(dir.get(), entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

}  // namespace morvalen

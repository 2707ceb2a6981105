#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error_code.hpp"
#include "platform/credential_backend.hpp"

namespace morvalen {

inline constexpr std::string_view kSecretKeyEntryLabel = "tavimoro/v1/desktop/secret-key/";
inline constexpr std::size_t kAccountMaxBytes = 320;
inline constexpr std::size_t kSecretKeyMaxBytes = 256;

// The credential name of an account's Secret Key, which does not reveal the
// account: nullopt when the account is empty, over 320 bytes, not UTF-8, or holds
// a control character (C0, DEL or C1). The text is used as given, case included.
std::optional<std::string> secret_key_entry_name(std::string_view account);

// Entries of the OS credential store under one service. Nothing is cached, so a
// store that becomes reachable later works without a restart.
class CredentialStore {
 public:
  using Read = platform::CredentialBackend::Read;

  CredentialStore(std::string service, std::shared_ptr<platform::CredentialBackend> backend)
      : service_(std::move(service)), backend_(std::move(backend)) {}
  const std::shared_ptr<platform::CredentialBackend>& backend() const { return backend_; }

  Read get(std::string_view user);
  Status set(std::string_view user, std::span<const std::uint8_t> secret);
  Status remove(std::string_view user);

  const std::string& service() const { return service_; }

 private:
  std::string service_;
  std::shared_ptr<platform::CredentialBackend> backend_;
};

}  // namespace morvalen

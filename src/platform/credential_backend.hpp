#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/error_code.hpp"
#include "common/secure_buffer.hpp"

namespace morvalen::platform {

// The OS credential store: opaque secrets under a (service, user) pair.
class CredentialBackend {
 public:
  struct Read {
    Status status = kStatusOk;           // keychain_unavailable when the store could not answer
    std::optional<SecureBuffer> secret;  // empty with kStatusOk: there is no such entry
  };

  virtual ~CredentialBackend() = default;

  // An entry the store holds but cannot reveal now (locked) is keychain_unavailable,
  // never "no entry": callers create new secrets on "no entry".
  virtual Read read(std::string_view service, std::string_view user) = 0;
  // Creates or replaces the entry.
  virtual Status write(std::string_view service, std::string_view user,
                       std::span<const std::uint8_t> secret) = 0;
  // A missing entry is success.
  virtual Status remove(std::string_view service, std::string_view user) = 0;
};

// The user's Secret Service over the session bus. Connects on first use, never
// prompts; every failure to reach or use it is keychain_unavailable.
std::shared_ptr<CredentialBackend> make_secret_service_backend();

}  // namespace morvalen::platform

#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_code.hpp"
#include "common/secure_buffer.hpp"
#include "platform/credential_backend.hpp"

namespace morvalen {

inline constexpr std::string_view kDeviceKeyUser = "device-key-v1";
inline constexpr std::size_t kDeviceKeyBytes = 32;

// Held during the credential-store calls. Both providers of a run share one, so a
// first-ever creation by both stores at once still makes a single key.
struct DeviceKeyLock {
  std::mutex mutex;
  bool poisoned = false;  // an exception escaped while it was held
};
std::shared_ptr<DeviceKeyLock> shared_device_key_lock();

// The key that seals items on this device: 32 random bytes in the OS credential
// store, created on first use, never rotated or deleted here.
class DeviceKey {
 public:
  struct Result {
    Status status = kStatusOk;
    SecureBuffer key;  // a copy the caller owns; wiped when it goes
  };

  DeviceKey(std::string service, std::shared_ptr<platform::CredentialBackend> backend,
            std::shared_ptr<DeviceKeyLock> lock = shared_device_key_lock());

  Result get_or_create();
  bool available();

  // The cache, under the provider's lock; every provider's is wiped at exit.
  struct Cache {
    std::shared_ptr<DeviceKeyLock> lock;
    bool cached = false;
    SecureBuffer key;
  };

 private:
  Result load_locked();

  std::string service_;
  std::shared_ptr<platform::CredentialBackend> backend_;
  std::shared_ptr<Cache> cache_;
};

// Wipes the cached key of every provider alive; the next use reads the entry again.
// The exit path calls it, since the process ends without dropping its states.
void wipe_cached_device_keys();

}  // namespace morvalen

#include "secrets/device_key.hpp"

#include <sodium.h>

namespace morvalen {

std::shared_ptr<DeviceKeyLock> shared_device_key_lock() {
  static const auto lock = std::make_shared<DeviceKeyLock>();
  return lock;
}

DeviceKey::DeviceKey(std::string service, std::shared_ptr<platform::CredentialBackend> backend,
                     std::shared_ptr<DeviceKeyLock> lock)
    : service_(std::move(service)), backend_(std::move(backend)), lock_(std::move(lock)) {}

DeviceKey::Result DeviceKey::get_or_create() {
  std::lock_guard guard(lock_->mutex);
  if (lock_->poisoned) return {to_status(ErrorCode::failed), {}};
  try {
    return load_locked();
  } catch (...) {
    lock_->poisoned = true;
    return {to_status(ErrorCode::failed), {}};
  }
}

DeviceKey::Result DeviceKey::load_locked() {
  const Status unavailable = to_status(ErrorCode::keychain_unavailable);
  if (cached_) return {kStatusOk, key_.clone()};

  auto read = backend_->read(service_, kDeviceKeyUser);
  if (read.status != kStatusOk) return {unavailable, {}};
  SecureBuffer key;
  if (read.secret) {
    // Any other length is someone else's entry or a damaged one: leave it in place
    // rather than replace it and lose every sealed item.
    if (read.secret->size() != kDeviceKeyBytes) return {unavailable, {}};
    key = std::move(*read.secret);
  } else {
    if (sodium_init() < 0) return {to_status(ErrorCode::failed), {}};
    SecureBuffer fresh(kDeviceKeyBytes);
    randombytes_buf(fresh.data(), fresh.size());
    if (backend_->write(service_, kDeviceKeyUser, fresh.span()) != kStatusOk) {
      return {unavailable, {}};
    }
    key = std::move(fresh);
  }
  key_ = std::move(key);
  cached_ = true;
  return {kStatusOk, key_.clone()};
}

bool DeviceKey::available() { return get_or_create().status == kStatusOk; }

}  // namespace morvalen

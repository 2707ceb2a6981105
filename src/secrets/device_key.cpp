#include "secrets/device_key.hpp"

#include <sodium.h>

namespace morvalen {

std::shared_ptr<DeviceKeyLock> shared_device_key_lock() {
  static const auto lock = std::make_shared<DeviceKeyLock>();
  return lock;
}

namespace {

struct Caches {
  std::mutex mutex;
  std::vector<std::weak_ptr<DeviceKey::Cache>> all;
};
Caches& caches() {
  static Caches* c = new Caches;  // still there for whatever runs at exit
  return *c;
}

}  // namespace

DeviceKey::DeviceKey(std::string service, std::shared_ptr<platform::CredentialBackend> backend,
                     std::shared_ptr<DeviceKeyLock> lock)
    : service_(std::move(service)),
      backend_(std::move(backend)),
      cache_(std::make_shared<Cache>(Cache{std::move(lock), false, {}})) {
  auto& c = caches();
  std::lock_guard guard(c.mutex);
  std::erase_if(c.all, [](const auto& weak) { return weak.expired(); });
  c.all.push_back(cache_);
}

void wipe_cached_device_keys() {
  std::vector<std::shared_ptr<DeviceKey::Cache>> alive;
  {
    auto& c = caches();
    std::lock_guard guard(c.mutex);
    for (const auto& weak : c.all) {
      if (auto cache = weak.lock()) alive.push_back(std::move(cache));
    }
  }
  for (const auto& cache : alive) {
    // A lock held across a credential-store call must not hold up the exit; such a
    // cache goes with the process.
    std::unique_lock guard(cache->lock->mutex, std::try_to_lock);
    if (!guard) continue;
    cache->key.wipe();
    cache->cached = false;
  }
}

DeviceKey::Result DeviceKey::get_or_create() {
  auto& lock = *cache_->lock;
  std::lock_guard guard(lock.mutex);
  if (lock.poisoned) return {to_status(ErrorCode::failed), {}};
  try {
    return load_locked();
  } catch (...) {
    lock.poisoned = true;
    return {to_status(ErrorCode::failed), {}};
  }
}

DeviceKey::Result DeviceKey::load_locked() {
  const Status unavailable = to_status(ErrorCode::keychain_unavailable);
  if (cache_->cached) return {kStatusOk, cache_->key.clone()};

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
  cache_->key = std::move(key);
  cache_->cached = true;
  return {kStatusOk, cache_->key.clone()};
}

bool DeviceKey::available() { return get_or_create().status == kStatusOk; }

}  // namespace morvalen

/*
 * Checks that a 32-byte device key is created once, stored as one entry and returned unchanged
 * from then on. A provider caches the key it obtained, and a lock shared between providers keeps
 * two of them from creating at the same time. The tests flip the fake backend's switches between
 * calls, then judge by its write count and its entries. A store that cannot be read, or an entry
 * of the wrong length, must give an error and never a fresh key.
 */
#include "secrets/device_key.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "fakes/fake_credential_backend.hpp"

namespace morvalen {
namespace {

constexpr const char* kService = "orvendal.morvalen.desktop";
constexpr Status kUnavailable = to_status(ErrorCode::keychain_unavailable);

std::vector<std::uint8_t> to_vector(const SecureBuffer& b) {
  return {b.span().begin(), b.span().end()};
}

class DeviceKeyTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeCredentialBackend> backend =
      std::make_shared<testing::FakeCredentialBackend>();
  std::shared_ptr<DeviceKeyLock> lock = std::make_shared<DeviceKeyLock>();

  // Each call gives a provider with an empty cache over the same backend and lock, so only the
  // stored entry and the lock's state carry over.
  DeviceKey provider() { return DeviceKey(kService, backend, lock); }
};

TEST_F(DeviceKeyTest, IsCreatedOnceAndReadBackByANewProvider) {
  auto first = provider();
  const auto a = first.get_or_create();
  ASSERT_EQ(a.status, kStatusOk);
  ASSERT_EQ(a.key.size(), 32u);
  const auto stored = backend->entry(kService, "device-key-v1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, to_vector(a.key));

  // The cache answers afterwards, even when the store has gone away.
  backend->reachable = false;
  EXPECT_EQ(to_vector(first.get_or_create().key), *stored);
  backend->reachable = true;

  auto second = provider();  // the next run of the program
  EXPECT_EQ(to_vector(second.get_or_create().key), *stored);
  // Still one write after two providers: the second read the entry instead of creating its own.
  EXPECT_EQ(backend->writes, 1);
  EXPECT_EQ(backend->size(), 1u);
}

TEST_F(DeviceKeyTest, AFirstCreationByTwoProvidersAtOnceMakesOneKey) {
  // A slow store widens the window in which both providers find no entry.
  backend->on_read = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  // Both with the default lock, as the two stores of a run are built.
  DeviceKey a(kService, backend);
  // Providers built without a lock must end up on the same one. With a lock each, both could miss
  // the entry during the slow read and write different keys.
  DeviceKey b(kService, backend);
  std::vector<std::uint8_t> key_a, key_b;
  std::thread ta([&] { key_a = to_vector(a.get_or_create().key); });
  std::thread tb([&] { key_b = to_vector(b.get_or_create().key); });
  ta.join();
  tb.join();
  EXPECT_EQ(backend->writes, 1);
  // Without the size check, two failed calls with empty keys would compare equal and pass.
  EXPECT_EQ(key_a.size(), 32u);
  EXPECT_EQ(key_a, key_b);
}

TEST_F(DeviceKeyTest, AnEntryOfAnotherLengthIsLeftAloneAndUnavailable) {
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{33}, std::size_t{64}}) {
    // Length 0 matters most: an empty entry is still an entry, not a missing one.
    const std::vector<std::uint8_t> planted(n, 0xAB);
    backend->plant(kService, "device-key-v1", planted);
    auto key = provider();
    EXPECT_EQ(key.get_or_create().status, kUnavailable) << n;
    EXPECT_FALSE(key.available()) << n;
    EXPECT_EQ(backend->entry(kService, "device-key-v1"), planted) << n;
  }
  EXPECT_EQ(backend->writes, 0);
}

TEST_F(DeviceKeyTest, AnUnreachableStoreIsRetriedOnTheNextCall) {
  auto key = provider();
  backend->reachable = false;
  EXPECT_EQ(key.get_or_create().status, kUnavailable);
  EXPECT_FALSE(key.available());
  EXPECT_EQ(backend->writes, 0);  // "cannot read" never counts as "no entry"

  backend->reachable = true;
  // Reading now works and finds nothing, so creation starts and fails at the write.
  backend->writable = false;
  EXPECT_EQ(key.get_or_create().status, kUnavailable);
  EXPECT_EQ(backend->size(), 0u);

  backend->writable = true;
  // Asking for availability creates the key: the entry count goes from 0 to 1.
  EXPECT_TRUE(key.available());
  EXPECT_EQ(backend->size(), 1u);
}

TEST_F(DeviceKeyTest, AFailureInsideTheLockPoisonsItForEveryProviderSharingIt) {
  backend->on_read = [] { throw std::bad_alloc(); };
  auto a = provider();
  EXPECT_EQ(a.get_or_create().status, to_status(ErrorCode::failed));
  // Reads work again from here, so the failures below can only come from the lock.
  backend->on_read = nullptr;
  EXPECT_EQ(a.get_or_create().status, to_status(ErrorCode::failed));
  EXPECT_EQ(provider().get_or_create().status, to_status(ErrorCode::failed));
  // A provider over another lock is unaffected.
  EXPECT_EQ(DeviceKey(kService, backend, std::make_shared<DeviceKeyLock>()).get_or_create().status,
            kStatusOk);
}

}  // namespace
}  // namespace morvalen

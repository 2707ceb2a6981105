#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/error_code.hpp"
#include "common/secure_buffer.hpp"
#include "secrets/sealed_store.hpp"

namespace morvalen::bridge {

inline constexpr std::string_view kPairingsItem = "ext-pairings";

// Where the bridge keeps its pairings and switches.
class PairingStore {
 public:
  struct Loaded {
    Status status = kStatusOk;
    std::optional<SecureBuffer> bytes;  // empty with kStatusOk: no item yet
  };
  virtual ~PairingStore() = default;
  virtual Loaded load() = 0;
  virtual Status save(std::span<const std::uint8_t> bytes) = 0;
};

// The sealed item "ext-pairings".
class SealedPairingStore final : public PairingStore {
 public:
  explicit SealedPairingStore(std::shared_ptr<SealedStore> store) : store_(std::move(store)) {}
  Loaded load() override;
  Status save(std::span<const std::uint8_t> bytes) override;

 private:
  std::shared_ptr<SealedStore> store_;
};

}  // namespace morvalen::bridge

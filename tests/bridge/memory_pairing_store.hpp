/*
 * Test doubles for code that uses a pairing store and a bridge notifier. The store keeps one saved
 * blob and returns scripted statuses; the notifier reduces pairing changes to a counter and
 * ignores the rest.
 */
#pragma once

#include <optional>
#include <vector>

#include "bridge/pairing_store.hpp"
#include "common/notifiers.hpp"

namespace morvalen::bridge::testing {

// The pairing store in memory, with scripted failures.
class MemoryPairingStore final : public PairingStore {
 public:
  Loaded load() override {
    // Counted before the status check, so scripted failures are included.
    ++loads;
    if (load_status != kStatusOk) return {load_status, std::nullopt};
    // Nothing stored yet gives a default Loaded, with no scripted status.
    if (!bytes) return {};
    return {kStatusOk, SecureBuffer(*bytes)};
  }
  Status save(std::span<const std::uint8_t> data) override {
    // Returns before the write, so a scripted failure keeps the earlier bytes.
    if (save_status != kStatusOk) return save_status;
    bytes.emplace(data.begin(), data.end());
    return kStatusOk;
  }
  std::optional<std::vector<std::uint8_t>> bytes;
  Status load_status = kStatusOk;
  Status save_status = kStatusOk;
  int loads = 0;
};

class CountingNotifier final : public ExtBridgeNotifier {
 public:
  void pair_request(std::uint64_t, const std::string&) override {}
  void pair_cancel(std::uint64_t) override {}
  void pairings_changed() override { ++changed; }
  void signin_request(std::uint64_t, const std::string&, const std::string&, bool) override {}
  void signin_cancel(std::uint64_t) override {}
  int changed = 0;
};

}  // namespace morvalen::bridge::testing

/*
 * Loads and saves the pairing bytes as one item of the sealed store, passing its status through.
 */
#include "bridge/pairing_store.hpp"

namespace morvalen::bridge {

PairingStore::Loaded SealedPairingStore::load() {
  auto item = store_->get(kPairingsItem);
  return {item.status, std::move(item.value)};
}

Status SealedPairingStore::save(std::span<const std::uint8_t> bytes) {
  return store_->put(kPairingsItem, bytes);
}

}  // namespace morvalen::bridge

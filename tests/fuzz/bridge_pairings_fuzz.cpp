// The decrypted pairings record as read at start: a record it reads is written and read
// back to the same pairings, and writing that again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "bridge/ext_bridge_state.hpp"

namespace {

using morvalen::bridge::BridgeData;
using morvalen::bridge::Pairing;

bool same(const Pairing& a, const Pairing& b) {
  return a.id == b.id && a.user_id == b.user_id && a.origin == b.origin && a.browser == b.browser &&
         a.ext_pub == b.ext_pub && a.desktop_sk.text() == b.desktop_sk.text() &&
         a.created_at == b.created_at && a.last_used_at == b.last_used_at && a.sealed == b.sealed;
}

bool same(const BridgeData& a, const BridgeData& b) {
  if (a.enabled != b.enabled || a.signin_enabled != b.signin_enabled ||
      a.pairings.size() != b.pairings.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.pairings.size(); ++i) {
    if (!same(a.pairings[i], b.pairings[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = morvalen::bridge::parse_bridge_data(std::span(data, size));
  if (!read) return 0;
  const auto written = morvalen::bridge::serialize_bridge_data(*read);
  const auto again = morvalen::bridge::parse_bridge_data(written.span());
  if (!again || !same(*read, *again)) std::abort();
  const auto rewritten = morvalen::bridge::serialize_bridge_data(*again);
  if (rewritten.text() != written.text()) std::abort();
  return 0;
}

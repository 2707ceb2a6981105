// Minisign public keys and signature files; the first byte says where the key text
// ends and the signature text begins, and a key and a signature that both parse are
// checked against the rest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/updater/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = std::min<std::size_t>(data[0] * 2, all.size());
  const auto key = morvalen::updater::parse_minisign_public_key(all.substr(0, split));
  const auto signature = morvalen::updater::parse_minisign_signature(all.substr(split));
  if (key && signature) {
    const std::string_view message = all.substr(0, 16);
    (void)morvalen::updater::minisign_verify(*key, *signature,
                                    std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  }
  return 0;
}

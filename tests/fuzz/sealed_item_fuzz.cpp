// Arbitrary bytes as a sealed item file and as an account text: neither may crash,
// what opens has the item layout, sealing round-trips and one flipped bit spoils it,
// and an accepted account holds no control character.
#include <array>
#include <cstdint>
#include <string_view>

#include "secrets/credential_store.hpp"
#include "secrets/sealed_blob.hpp"

using namespace morvalen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
  }();
  const std::span<const std::uint8_t> input(data, size);
  const std::string_view aad = "tavimoro/v1/desktop/sealed/tokens";
  const std::span<const std::uint8_t> aad_bytes(reinterpret_cast<const std::uint8_t*>(aad.data()),
                                                aad.size());

  if (const auto opened = open_sealed(key, input, aad_bytes)) {
    if (size < 41 || data[0] != 1 || opened->size() != size - 41) __builtin_trap();
  }
  if (auto blob = seal(key, input, aad_bytes)) {
    auto opened = open_sealed(key, *blob, aad_bytes);
    if (!opened || !opened->equals(input)) __builtin_trap();
    (*blob)[size % blob->size()] ^= 0x01;
    if (open_sealed(key, *blob, aad_bytes)) __builtin_trap();
  }

  const std::string_view account(reinterpret_cast<const char*>(data), size);
  if (const auto name = secret_key_entry_name(account)) {
    if (size == 0 || size > 320 || name->size() != 14 + 32) __builtin_trap();
    for (std::size_t i = 0; i < size; ++i) {
      const auto b = static_cast<std::uint8_t>(account[i]);
      if (b < 0x20 || b == 0x7F || b == 0xC0 || b == 0xC1 || b > 0xF4) __builtin_trap();
      // U+0080..U+009F are C2 80..C2 9F.
      if (b == 0xC2 && i + 1 < size && static_cast<std::uint8_t>(account[i + 1]) < 0xA0) {
        __builtin_trap();
      }
    }
  }
  return 0;
}

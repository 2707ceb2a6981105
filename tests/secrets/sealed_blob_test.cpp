/*
 * Seals byte strings and opens them again to pin the blob format: a version byte, the nonce at
 * offsets 1 to 24, ciphertext from offset 25 and a closing tag, 41 bytes more than the plaintext.
 * Opening must give the plaintext back for the same key and associated data, and no value once the
 * blob or either input differs. The tests share no state.
 */
#include "secrets/sealed_blob.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace morvalen {
namespace {

std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  key.fill(fill);
  return key;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SealedBlob, RoundTripsWithItsLayout) {
  const auto key = key_of(7);
  const auto aad = bytes("tavimoro/v1/desktop/sealed/tokens");
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65536}}) {
    std::vector<std::uint8_t> plain(n);
    // The cast keeps the low byte, so index 9 gives 279 - 256 = 23. Varied bytes expose shifted or
    // reordered output that a constant fill would hide.
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
    const auto blob = seal(key, plain, aad);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->size(), 41 + n);
    EXPECT_EQ((*blob)[0], 1);
    const auto opened = open_sealed(key, *blob, aad);
    ASSERT_TRUE(opened.has_value()) << n;
    EXPECT_TRUE(opened->equals(plain)) << n;
  }
}

TEST(SealedBlob, EverySealDrawsANewNonce) {
  const auto key = key_of(7);
  const auto plain = bytes("same text");
  const auto a = seal(key, plain, {});
  const auto b = seal(key, plain, {});
  ASSERT_TRUE(a && b);
  // Compares the nonces alone, so a repeat under one key fails here by itself.
  EXPECT_NE(std::vector(a->begin() + 1, a->begin() + 25),
            std::vector(b->begin() + 1, b->begin() + 25));
  EXPECT_NE(*a, *b);
}

TEST(SealedBlob, AnythingAlteredDoesNotOpen) {
  const auto key = key_of(7);
  const auto aad = bytes("tavimoro/v1/desktop/sealed/tokens");
  const auto good = *seal(key, bytes("refresh-token"), aad);
  const auto empty = *seal(key, {}, aad);  // exactly 41 bytes
  ASSERT_EQ(empty.size(), 41u);
  // The whole blob has to open first, or the 40-byte case below would prove nothing about length.
  ASSERT_TRUE(open_sealed(key, empty, aad).has_value());
  EXPECT_EQ(open_sealed(key, empty, aad)->size(), 0u);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> blob;
    std::vector<std::uint8_t> aad;
    std::uint8_t key_fill;
  };
  // The 13-byte plaintext makes good 54 bytes long, so offsets 5, 25 and 53 fall in the nonce, the
  // ciphertext and the tag.
  auto flipped = [&](std::size_t at) {
    auto b = good;
    b[at] ^= 0x01;
    return b;
  };
  const std::vector<Case> cases = {
      {"40 bytes", std::vector(empty.begin(), empty.end() - 1), aad, 7},
      {"nothing", {}, aad, 7},
      {"version 2",
       [&] {
         auto b = good;
         b[0] = 2;
         return b;
       }(),
       aad, 7},
      {"version 0",
       [&] {
         auto b = good;
         b[0] = 0;
         return b;
       }(),
       aad, 7},
      {"nonce byte", flipped(5), aad, 7},
      {"ciphertext byte", flipped(25), aad, 7},
      {"tag byte", flipped(good.size() - 1), aad, 7},
      {"one byte more",
       [&] {
         auto b = good;
         b.push_back(0);
         return b;
       }(),
       aad, 7},
      {"other item's data", good, bytes("tavimoro/v1/desktop/sealed/ext-pairings"), 7},
      {"no associated data", good, {}, 7},
      {"other key", good, aad, 8},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(open_sealed(key_of(c.key_fill), c.blob, c.aad).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace morvalen

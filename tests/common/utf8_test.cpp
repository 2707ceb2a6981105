/*
 * Tests next_utf8, which refuses ill-formed input, and next_utf8_or_replacement, which yields
 * U+FFFD and moves on. Both take the position by reference and advance it past what they decode.
 * The decode helper runs the replacing form over a whole string; its loop ends only because each
 * call moves forward.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace morvalen {
namespace {

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(next_utf8_or_replacement(s, pos));
  return out;
}

TEST(Utf8, WellFormedSequencesDecodeAndRoundTrip) {
  // Both ends of each encoded length from one to four bytes, and the neighbours of the surrogate
  // range D800 to DFFF.
  for (const char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu,
                            0x10000u, 0x10FFFFu}) {
    std::string text;
    append_utf8(text, cp);
    std::size_t pos = 0;
    EXPECT_EQ(next_utf8(text, pos), std::optional<char32_t>(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(pos, text.size());
  }
}

TEST(Utf8, IllFormedBytesAreRefusedOrReplacedOneByteAtATime) {
  const struct {
    const char* name;
    std::string_view bytes;
    std::vector<char32_t> replaced;
  } cases[] = {
      {"stray continuation", "\x80", {0xFFFD}},
      {"overlong slash", "\xc0\xaf", {0xFFFD, 0xFFFD}},
      {"overlong three-byte", "\xe0\x80\xaf", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"surrogate", "\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"cut short", "a\xe2\x82", {'a', 0xFFFD, 0xFFFD}},
      {"bad second byte", "\xc3" "A", {0xFFFD, 'A'}},
      {"0xFF", "\xff", {0xFFFD}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.replaced) << c.name;
    // Skips leading ASCII to reach the ill-formed byte: "a\xe2\x82" gives 1, the other cases 0.
    std::size_t pos = 0;
    while (pos < c.bytes.size() && static_cast<unsigned char>(c.bytes[pos]) < 0x80) ++pos;
    const std::size_t at = pos;
    EXPECT_FALSE(next_utf8(c.bytes, pos)) << c.name;
    EXPECT_EQ(pos, at) << c.name;  // unchanged on failure
  }
}

}  // namespace
}  // namespace morvalen

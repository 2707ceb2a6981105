/*
 * Checks the three base64 forms in both directions and the strictness of decoding. One table pairs
 * plain bytes with their text in each form; a second lists texts that must be refused for a given
 * form. The decoder that returns a secret buffer is held to the same refusals as the plain one, so
 * the two must change together.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvalen {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One plain text with its expected encodings. The unfilled forms drop the "=" signs, and the URL
// form also puts "-" and "_" in place of "+" and "/".
struct EncodeCase {
  std::string plain;
  std::string standard;
  std::string nofill;
  std::string url;
};

// RFC 4648 section 10, plus bytes that differ between the two alphabets.
const EncodeCase kEncode[] = {
    {"", "", "", ""},
    {"f", "Zg==", "Zg", "Zg"},
    {"fo", "Zm8=", "Zm8", "Zm8"},
    {"foo", "Zm9v", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_"},
};

// As a worked case, "f" is 01100110: the first six bits give 25, "Z", and the other two, padded
// with four zero bits, give 32, "g". The standard form then fills up to four characters with "==".
TEST(Base64, EncodesAndDecodesEveryForm) {
  for (const auto& c : kEncode) {
    const auto plain = bytes(c.plain);
    EXPECT_EQ(base64_encode(plain, Base64Form::standard), c.standard);
    EXPECT_EQ(base64_encode(plain, Base64Form::standard_nofill), c.nofill);
    EXPECT_EQ(base64_encode(plain, Base64Form::url_nofill), c.url);
    EXPECT_EQ(base64_decode(c.standard, Base64Form::standard), plain) << c.standard;
    EXPECT_EQ(base64_decode(c.nofill, Base64Form::standard_nofill), plain) << c.nofill;
    EXPECT_EQ(base64_decode(c.url, Base64Form::url_nofill), plain) << c.url;
  }
}

struct RefuseCase {
  const char* text;
  Base64Form form;
};

// A decoder must accept exactly one spelling of a value. "Zh==" carries the same byte as "Zg=="
// but has a leftover bit set, so it is refused. A single character left over, as in "Zm9vY", holds
// six bits and cannot make a byte.
TEST(Base64, RefusesAnythingOutsideTheForm) {
  const RefuseCase cases[] = {
      {"Zg", Base64Form::standard},        // fill missing
      {"Zg=", Base64Form::standard},       // fill short
      {"Zg===", Base64Form::standard},     // fill too long
      {"Z===", Base64Form::standard},      // one character is never a byte
      {"Zg==Zg==", Base64Form::standard},  // fill in the middle
      {"Zh==", Base64Form::standard},      // unused bits set
      {"Zm9v\n", Base64Form::standard},    // a character outside the alphabet at the end
      {"Zm 9v", Base64Form::standard},
      {"-_-_", Base64Form::standard},      // URL alphabet in the standard form
      {"Zg==", Base64Form::standard_nofill},
      {"Zg==", Base64Form::url_nofill},
      {"+/+/", Base64Form::url_nofill},
      {"Z", Base64Form::url_nofill},
      {"Zm9vY", Base64Form::url_nofill},
      {"Zh", Base64Form::url_nofill},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(base64_decode(c.text, c.form).has_value()) << c.text;
    // The same input goes through the secret decoder, so neither variant can become more lenient
    // unnoticed.
    EXPECT_FALSE(base64_decode_secret(c.text, c.form).has_value()) << c.text;
  }
}

TEST(Base64, SecretDecodeMatchesPlainDecode) {
  const auto secret = base64_decode_secret("Zm9vYmE=", Base64Form::standard);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->text(), "fooba");
}

}  // namespace
}  // namespace morvalen

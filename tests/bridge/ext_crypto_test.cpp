/*
 * Checks the desktop's P-256 keys and signatures, the form of public keys taken from an extension,
 * and the wrapping of a secret for a one-time key. Keys, signatures and points travel as unpadded
 * base64url text, so the tests build that text, or spoil it by a byte or a bit, and feed it back
 * through the parsing and verifying functions. Fixed vectors pin the signatures, which are
 * deterministic; wrapping is checked the other way round, by two runs that must differ.
 */
#include "bridge/ext_crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "common/base64.hpp"

namespace morvalen::bridge {
namespace {

// Two digits make one byte. The bound i + 1 < size also covers empty text and leaves out a last
// odd digit.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The order n of the P-256 group. A private scalar, r and s must each lie in 1 to n - 1, so n
// itself is the first value that is too large.
const char* kN = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// Goes through the text form, since desktop_key_from_text also derives the public point from the
// scalar.
DesktopKey key_of(std::string_view scalar_hex) {
  auto key = desktop_key_from_text(base64_encode(hex(scalar_hex), Base64Form::url_nofill));
  EXPECT_TRUE(key);
  return std::move(*key);
}

std::string spki_text(const DesktopKey& key) { return spki_b64url(key.pub); }

TEST(DesktopSignature, MatchesTheDeterministicVectorsOfRfc6979) {
  // RFC 6979, A.2.5: P-256 with SHA-256.
  const auto key = key_of("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  // An uncompressed point: the byte 04, then X and Y with 32 bytes each, 65 in all.
  EXPECT_EQ(std::vector<std::uint8_t>(key.pub.begin(), key.pub.end()),
            hex("04"
                "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
                "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299"));
  const struct {
    const char* message;
    const char* r;
    const char* s;
  } cases[] = {
      {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  for (const auto& c : cases) {
    const auto sig = desktop_sign(key, bytes(c.message));
    ASSERT_TRUE(sig) << c.message;
    // r and s take 32 bytes each, and 64 bytes make 86 characters without padding (512 bits / 6,
    // rounded up).
    EXPECT_EQ(sig->size(), 86u);
    const auto expected = hex(std::string(c.r) + c.s);
    EXPECT_EQ(*sig, base64_encode(expected, Base64Form::url_nofill)) << c.message;
    EXPECT_TRUE(verify_ext_signature(spki_text(key), bytes(c.message), *sig));
    EXPECT_FALSE(verify_ext_signature(spki_text(key), bytes("other"), *sig));
  }
}

TEST(DesktopSignature, SignaturesWithROrSOutsideTheGroupAreRefused) {
  const auto key = key_of("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  const std::string r = "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716";
  const std::string s = "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8";
  const std::string zero(64, '0');
  const auto text = [](const std::string& h) {
    return base64_encode(hex(h), Base64Form::url_nofill);
  };
  ASSERT_TRUE(verify_ext_signature(spki_text(key), bytes("sample"), text(r + s)));
  // One half at a time is 0 or n while the other stays valid, so the changed half alone must cause
  // the refusal.
  for (const auto& bad : {zero + s, r + zero, std::string(kN) + s, r + kN}) {
    EXPECT_FALSE(verify_ext_signature(spki_text(key), bytes("sample"), text(bad))) << bad;
  }
  // s and n - s both verify in plain ECDSA; only the exact 64 bytes are read.
  EXPECT_FALSE(verify_ext_signature(spki_text(key), bytes("sample"), text(r + s + "00")));
  // 85 characters cannot be base64 text: after 21 groups of four a single character is left, which
  // holds 6 bits and no whole byte.
  EXPECT_FALSE(verify_ext_signature(spki_text(key), bytes("sample"), text(r + s).substr(0, 85)));
}

// param names the curve and goes unused for RSA, which gets 1024 bits. Because der starts out
// null, i2d_PUBKEY allocates the buffer itself, and it has to be released with OPENSSL_free.
std::string spki_of_generated(const char* type, const char* param) {
  EVP_PKEY* pkey = std::string(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", 1024)
                                              : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param);
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(pkey, &der);
  std::string out = base64_encode({der, static_cast<std::size_t>(len)}, Base64Form::url_nofill);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  return out;
}

TEST(ExtPub, OnlyANamedP256KeyIsAccepted) {
  const auto p256 = *base64_decode(spki_of_generated("EC", "P-256"), Base64Form::url_nofill);
  EXPECT_TRUE(is_p256_spki(p256));
  auto trailing = p256;
  // The key itself is intact here; the one byte left over after it must be enough for a refusal.
  trailing.push_back(0);
  EXPECT_FALSE(is_p256_spki(trailing));
  auto off_curve = p256;
  // The last byte belongs to Y. With one bit of Y flipped, X and Y no longer satisfy the curve
  // equation.
  off_curve.back() ^= 1;
  EXPECT_FALSE(is_p256_spki(off_curve));
  EXPECT_FALSE(
      is_p256_spki(*base64_decode(spki_of_generated("EC", "P-384"), Base64Form::url_nofill)));
  EXPECT_FALSE(is_p256_spki(*base64_decode(spki_of_generated("RSA", ""), Base64Form::url_nofill)));
}

TEST(DesktopKeyText, ShortScalarsArePaddedAndOutOfRangeOnesRefused) {
  // The number 0xAB, given as 32 bytes and as the last 24 of them, must lead to the same key. 23
  // bytes are too few although the number is still the same, and 33 are too many.
  const auto full = hex("00000000000000000000000000000000000000000000000000000000000000AB");
  std::vector<std::uint8_t> short24(full.end() - 24, full.end());
  const auto a = desktop_key_from_text(base64_encode(full, Base64Form::url_nofill));
  const auto b = desktop_key_from_text(base64_encode(short24, Base64Form::url_nofill));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pub, b->pub);
  std::vector<std::uint8_t> short23(full.end() - 23, full.end());
  EXPECT_FALSE(desktop_key_from_text(base64_encode(short23, Base64Form::url_nofill)));
  EXPECT_FALSE(desktop_key_from_text(
      base64_encode(std::vector<std::uint8_t>(32, 0), Base64Form::url_nofill)));
  EXPECT_FALSE(desktop_key_from_text(base64_encode(hex(kN), Base64Form::url_nofill)));
  EXPECT_FALSE(desktop_key_from_text(
      base64_encode(std::vector<std::uint8_t>(33, 1), Base64Form::url_nofill)));
}

TEST(DesktopKeyText, NewKeysRoundTripThroughTheirText) {
  const auto key = new_desktop_key();
  ASSERT_TRUE(key);
  const auto again =
      desktop_key_from_text(base64_encode(key->scalar.span(), Base64Form::url_nofill));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pub, key->pub);
  const std::string pub = spki_text(*key);
  EXPECT_EQ(pub.size(), 122u);
  EXPECT_TRUE(is_p256_spki(*base64_decode(pub, Base64Form::url_nofill)));
}

TEST(WrapKey, FreshOneTimeKeyAndNonceEveryTimeAndBadInputsRefused) {
  const auto key = *new_desktop_key();
  // Plays the receiving side's one-time key; only its public point goes into the wrapping.
  const auto eph = *new_desktop_key();
  const std::string eph_pub = base64_encode(eph.pub, Base64Form::url_nofill);
  const std::string nonce = base64_encode(std::vector<std::uint8_t>(32, 7), Base64Form::url_nofill);
  const std::vector<std::uint8_t> secret(32, 9);
  const auto a = wrap_key(key, nonce, "pairing", "codes", eph_pub, secret);
  const auto b = wrap_key(key, nonce, "pairing", "codes", eph_pub, secret);
  ASSERT_TRUE(a && b);
  // An uncompressed point of 65 bytes takes 87 characters (520 bits / 6, rounded up).
  EXPECT_EQ(a->d_pub.size(), 87u);
  EXPECT_NE(a->d_pub, b->d_pub);
  EXPECT_NE(a->ct, b->ct);
  // Signing is deterministic, but the signature covers d_pub and ct, so it changes with them.
  EXPECT_NE(a->sig, b->sig);
  EXPECT_EQ(base64_decode(a->ct, Base64Form::url_nofill)->size(), 12u + 32u + 16u);
  // The signature ties the ciphertext to the nonce, the pairing, the space and both one-time
  // points. The order of the fields is part of what is signed.
  EXPECT_TRUE(verify_ext_signature(
      spki_text(key), signed_message("key", {nonce, "pairing", "codes", eph_pub, a->d_pub, a->ct}),
      a->sig));
  // The point at infinity, a point off the curve, a nonce that is not base64url.
  EXPECT_FALSE(wrap_key(key, nonce, "p", "codes", "AA", secret));
  auto off = std::vector<std::uint8_t>(eph.pub.begin(), eph.pub.end());
  off.back() ^= 1;
  EXPECT_FALSE(
      wrap_key(key, nonce, "p", "codes", base64_encode(off, Base64Form::url_nofill), secret));
  EXPECT_FALSE(wrap_key(key, "not+base64", "p", "codes", eph_pub, secret));
}

TEST(SignedMessage, IsTheLabelKindAndLineFedFields) {
  // Each field is preceded by a line feed, so nothing trails the last one and a message without
  // fields ends with its kind. Signer and verifier must build exactly the same bytes.
  const auto m = signed_message("revoke", {"n", "p"});
  EXPECT_EQ(std::string(m.begin(), m.end()), "tavimoro/v1/desktop-ext/revoke\nn\np");
  const auto bare = signed_message("x", {});
  EXPECT_EQ(std::string(bare.begin(), bare.end()), "tavimoro/v1/desktop-ext/x");
}

}  // namespace
}  // namespace morvalen::bridge

/*
 * Encodes and strictly decodes Base64 in the forms of Base64Form. Both decoders get the exact
 * output length from decoded_size, allocate it once and let decode_into fill it, so a secret is
 * never left behind in a block that was outgrown. The two helpers work out the fill separately and
 * have to agree: decoding succeeds only when the bytes written match the size.
 */
#include "common/base64.hpp"

#include <array>

namespace morvalen {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view alphabet(Base64Form form) { return form == Base64Form::url_nofill ? kUrl : kStandard; }

std::array<std::int8_t, 256> reverse_table(std::string_view chars) {
  std::array<std::int8_t, 256> table{};
  // -1 marks characters outside the alphabet. "=" is one of them, so fill in a form without it, or
  // in the middle of a text, is refused.
  table.fill(-1);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    table[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

const std::array<std::int8_t, 256>& table_for(Base64Form form) {
  // Each table is built on the first call and then shared; C++ makes this initialisation safe
  // across threads.
  static const auto standard = reverse_table(kStandard);
  static const auto url = reverse_table(kUrl);
  return form == Base64Form::url_nofill ? url : standard;
}

// Decodes into out (sized by the caller); false on any deviation from the form.
bool decode_into(std::string_view text, Base64Form form, std::uint8_t* out, std::size_t out_size) {
  const auto& table = table_for(form);
  std::size_t length = text.size();
  if (form == Base64Form::standard) {
    if (length % 4 != 0) return false;
    std::size_t fill = 0;
    // At most two fill characters are removed. In "A===" the third stays in the text and fails the
    // table lookup.
    while (fill < 2 && length > 0 && text[length - 1] == '=') {
      --length;
      ++fill;
    }
  } else if (length % 4 == 1) {
    return false;
  }
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t written = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const std::int8_t value = table[static_cast<unsigned char>(text[i])];
    if (value < 0) return false;
    // acc is never cleared: old bits move out at the top, and the cast to a byte drops those
    // already written. For "TWE=" the values 19 and 22 give 1238, and 1238 >> 4 is 77; adding 4
    // gives 79236, whose bits above the lowest two end in the byte 97.
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (written >= out_size) return false;
      out[written++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // Without this test several texts would decode to the same bytes: "QQ" and "QR" both start with
  // the byte 65, but "QR" leaves a 1 in the four spare bits and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  return written == out_size;
}

std::optional<std::size_t> decoded_size(std::string_view text, Base64Form form) {
  std::size_t length = text.size();
  if (form == Base64Form::standard) {
    if (length % 4 != 0) return std::nullopt;
    if (length > 0 && text[length - 1] == '=') --length;
    if (length > 0 && text[length - 1] == '=') --length;
  }
  // A single leftover character carries six bits, too few for a byte. Two give one byte and three
  // give two, so 7 characters make 3 + 2 = 5 bytes.
  if (length % 4 == 1) return std::nullopt;
  return length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form) {
  const std::string_view chars = alphabet(form);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two characters and two of fill, two bytes give three and one: the single
  // byte 65 becomes "QQ==" in the standard form and "QQ" in the others.
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    if (rest == 2) out += chars[(v >> 6) & 63];
    if (form == Base64Form::standard) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Form form) {
  const auto size = decoded_size(text, form);
  if (!size) return std::nullopt;
  // An empty text is valid and gives an empty vector, not nullopt.
  std::vector<std::uint8_t> out(*size);
  if (!decode_into(text, form, out.data(), out.size())) return std::nullopt;
  return out;
}

std::optional<SecureBuffer> base64_decode_secret(std::string_view text, Base64Form form) {
  const auto size = decoded_size(text, form);
  if (!size) return std::nullopt;
  SecureBuffer out(*size);
  if (!decode_into(text, form, out.data(), out.size())) return std::nullopt;  // out wipes itself
  return out;
}

}  // namespace morvalen

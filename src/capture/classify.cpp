/*
 * Decides whether captured text is an authenticator link and previews its issuer and account
 * without the secret. classify_capture_text trims the text and chooses by prefix; an otpauth link
 * goes on to classify_otpauth, which parses the URL, scans the query and splits the label. Decoded
 * parts pass through utf8_replace_invalid before they are trimmed and shortened, because
 * code_point_at expects valid UTF-8.
 */
#include "capture/classify.hpp"

#include <cstdint>

#include "common/url.hpp"
#include "common/utf8.hpp"

namespace morvalen::capture {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code point at text[i] of valid UTF-8, and its length.
std::uint32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto c = static_cast<std::uint8_t>(text[i]);
  // The lead byte gives the length: 0xE2 >> 4 is 0xE, so three bytes.
  length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  // A sequence cut off by the end of the text is shortened, which keeps the reads below in bounds.
  // The caller must pass i below the size; length is then at least 1 and scans move on.
  if (i + length > text.size()) length = text.size() - i;
  std::uint32_t cp = length == 1   ? c
                     : length == 2 ? (c & 0x1F)
                     : length == 3 ? (c & 0x0F)
                                   : (c & 0x07);
  for (std::size_t k = 1; k < length; ++k)
    cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
  return cp;
}

// These are Unicode's White_Space code points, so the no-break space U+00A0 counts and the zero
// width space U+200B does not.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Form decoding of one name or value: "+" is a blank, then percent escapes.
std::string form_decode(std::string_view raw) {
  // Plus signs go first, so that an escaped one survives: "a+b%2Bc" gives "a b+c".
  std::string plus(raw);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return utf8_replace_invalid(percent_decode(plus));
}

// Blank text gives nullopt; other text is trimmed before the limit is applied, so outer blanks use
// up none of it.
std::optional<std::string> non_empty(std::string_view text) {
  const auto trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return sanitize_label(trimmed, kLabelLimit);
}

// The query's pairs are scanned in place, so the secret's value is never copied:
// a raw value is empty exactly when its decoded form is.
struct QueryFacts {
  bool has_secret = false;
  std::optional<std::string> issuer;  // the first `issuer` pair, decoded
};

QueryFacts scan_query(std::string_view query) {
  QueryFacts facts;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // Without another "&" the rest was the last pair, and the empty query ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    const std::string name = form_decode(part.substr(0, eq));
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // The name is compared after decoding, so "%73ecret=X" counts, while "secret=" with no value
    // does not.
    if (equals_ignore_ascii_case(name, "secret") && !value.empty()) facts.has_secret = true;
    if (!facts.issuer && equals_ignore_ascii_case(name, "issuer"))
      facts.issuer = form_decode(value);
  }
  return facts;
}

std::optional<CapturePreview> classify_otpauth(std::string_view s) {
  auto url = parse_url(s);
  if (!url) return std::nullopt;
  const QueryFacts facts = scan_query(url->query ? std::string_view(*url->query) : std::string_view());
  if (!facts.has_secret) {
    // The parsed URL holds the secret, so it is wiped on this exit as well as on the normal path.
    wipe(*url);
    return std::nullopt;
  }
  // The label: leading slashes off, ended by "&", percent escapes decoded, "+" kept.
  std::string_view label = url->path;
  while (!label.empty() && label.front() == '/') label.remove_prefix(1);
  label = label.substr(0, label.find('&'));
  const std::string decoded = utf8_replace_invalid(percent_decode(label));
  // label points into the URL, so the wipe has to wait until decoded owns its text. facts holds a
  // string of its own.
  wipe(*url);

  CapturePreview preview{"otpauth", std::nullopt, std::nullopt};
  std::string_view issuer_part;
  std::string_view account_part = decoded;
  // The split comes after decoding, so "Acme%3Abob" gives issuer "Acme" and account "bob". Later
  // colons stay in the account, and without a colon the whole label is the account.
  if (const auto colon = decoded.find(':'); colon != std::string::npos) {
    issuer_part = std::string_view(decoded).substr(0, colon);
    account_part = std::string_view(decoded).substr(colon + 1);
  }
  preview.issuer = non_empty(issuer_part);
  preview.account = non_empty(account_part);
  // An issuer in the query wins over the label's, unless it is blank.
  if (facts.issuer && !trim_white_space(*facts.issuer).empty()) {
    preview.issuer = non_empty(*facts.issuer);
  }
  return preview;
}

}  // namespace

// A decoder that works byte by byte: needed is the number of continuation bytes the lead byte
// calls for, seen how many have come, and lower and upper bound the next one. The bytes E2 82 41
// give one U+FFFD for the broken sequence and then "A".
std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t needed = 0;
  std::size_t seen = 0;
  std::uint32_t cp = 0;
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // The narrower bounds refuse overlong forms after E0 and surrogates after ED.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // Likewise, F0 must not start an overlong form, nor F4 go beyond U+10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        out += kReplacement;
      }
      continue;
    }
    if (b < lower || b > upper) {
      needed = seen = 0;
      cp = 0;
      lower = 0x80;
      upper = 0xBF;
      out += kReplacement;
      // A lead byte came before, so i is at least 1. With needed back at zero the second look at
      // this byte cannot come here again.
      --i;  // the byte starts over
      continue;
    }
    // The narrowed bounds apply to the first continuation byte alone.
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      append_utf8(out, cp);
      needed = seen = 0;
      cp = 0;
    }
  }
  // Input that ends inside a sequence gets one replacement for the whole unfinished part.
  if (needed != 0) out += kReplacement;
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = 0;
    if (!is_white_space(code_point_at(text, 0, n))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes to the lead byte, so a wide blank such as U+3000 (E3 80
    // 80) is removed whole.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = 0;
    if (!is_white_space(code_point_at(text, start, n))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// The limit counts kept code points, not bytes, and dropped control characters use none of it:
// "a", line feed, "bcd" with a limit of 3 gives "abc".
std::string sanitize_label(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < limit;) {
    std::size_t n = 0;
    const std::uint32_t cp = code_point_at(text, i, n);
    if (!(cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) {
      out.append(text.substr(i, n));
      ++kept;
    }
    i += n;
  }
  return out;
}

std::optional<CapturePreview> classify_capture_text(std::string_view text) {
  const std::string_view s = trim_white_space(text);
  // The prefix alone decides here; the payload is not parsed, so the preview names no issuer or
  // account.
  if (starts_with_ignore_ascii_case(s, "otpauth-migration:")) {
    return CapturePreview{"migration", std::nullopt, std::nullopt};
  }
  if (starts_with_ignore_ascii_case(s, "otpauth://")) return classify_otpauth(s);
  return std::nullopt;
}

}  // namespace morvalen::capture

/*
 * Splits a URL text into its parts, puts them together again and decodes form queries. parse_url
 * works from the outside in: scheme, then fragment and query, then user info, and parse_host_port
 * finishes the authority; what remains is the path. The scheme must be set first, since whether it
 * is special decides how slashes, host and path are read. Parts are stored as they were written,
 * except that the scheme and special hosts are normalised, default ports are dropped and opaque
 * hosts are escaped.
 */
#include "common/url.hpp"

#include <algorithm>
#include <charconv>

#include "common/secret_string.hpp"

namespace morvalen {
namespace {

// Expects a lower-case scheme. "file" is in this list but has no default port below, and parse_url
// lets its host be empty.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Refused in any host, opaque ones included.
bool forbidden_host_char(unsigned char c) {
  // The length is given because the text holds a NUL, which would otherwise end it and lose the
  // characters after it.
  constexpr std::string_view kForbidden = std::string_view(" #/:<>?@[\\]^|\0\t\n\r", 17);
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Refused in the domain of a special URL besides those.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Parses "host[:port]" of an authority into the URL; false on a host or port that
// browsers refuse.
bool parse_host_port(std::string_view hp, Url& url, bool require_host) {
  std::string_view host = hp;
  std::optional<std::string_view> port_text;
  // The colons inside brackets are not port separators: "[::1]:8080" gives the host "[::1]" and
  // the port text "8080". After the bracket only a colon or the end is accepted.
  if (!hp.empty() && hp.front() == '[') {
    const auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = hp.substr(0, close + 1);
    const auto rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else if (const auto colon = hp.rfind(':'); colon != std::string_view::npos) {
    host = hp.substr(0, colon);
    port_text = hp.substr(colon + 1);
  }
  // An empty port, as in "host:", counts as no port.
  if (port_text && !port_text->empty()) {
    unsigned value = 0;
    // from_chars stops at the first non-digit without an error, so "80x" would pass as 80 without
    // this check.
    if (!std::all_of(port_text->begin(), port_text->end(), digit)) return false;
    const auto [ptr, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
    if (ec != std::errc() || value > 65535) return false;
    // A scheme's own port is not stored: "https" with 443 leaves port empty, with 8443 keeps it. A
    // scheme without a default keeps whatever port is given, because an empty optional differs
    // from any value.
    if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  // Decoding comes before the checks, so "a%2Fb" is refused for its slash and "%41.com" ends up as
  // "a.com".
  std::string decoded = url.special() ? percent_decode(host) : std::string(host);
  const bool bracketed = !decoded.empty() && decoded.front() == '[';
  if (url.special()) {
    std::transform(decoded.begin(), decoded.end(), decoded.begin(), lower);
    for (unsigned char c : decoded) {
      if (!bracketed && forbidden_domain_char(c)) return false;
    }
  } else if (!bracketed) {
    // An opaque host: the forbidden characters fail the URL; controls and non-ASCII
    // bytes are kept percent-encoded.
    std::string opaque;
    for (unsigned char c : decoded) {
      if (forbidden_host_char(c)) return false;
      if (c < 0x20 || c > 0x7E) {
        constexpr char kHex[] = "0123456789ABCDEF";
        opaque += '%';
        opaque += kHex[c >> 4];
        opaque += kHex[c & 0xF];
      } else {
        opaque += static_cast<char>(c);
      }
    }
    decoded = std::move(opaque);
  }
  if (decoded.empty() && require_host) return false;
  url.host = std::move(decoded);
  return true;
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

// A query or fragment that is present but empty still gets its "?" or "#". User info and port are
// written only when there is a host.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

void wipe(Url& url) {
  // The bytes are overwritten before clear(), which only resets the length and would leave the
  // text in memory.
  const auto wipe_text = [](std::string& s) {
    secure_wipe(s.data(), s.size());
    s.clear();
  };
  wipe_text(url.username);
  wipe_text(url.password);
  if (url.host) wipe_text(*url.host);
  wipe_text(url.path);
  if (url.query) wipe_text(*url.query);
  if (url.fragment) wipe_text(*url.fragment);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  // The result is never longer than the input, so out does not reallocate and leave a partial copy
  // behind.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape such as "%4" or "%zz" is copied as it stands. Decoded output
    // is not scanned again: "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<Url> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and blanks go; tabs and newlines anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // A link may carry a secret (an otpauth:// text): this working copy wipes itself.
  SecretString input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  std::size_t i = 0;
  if (input.empty() || !alpha(input[0])) return std::nullopt;
  while (i < input.size() && (alpha(input[i]) || digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.')) {
    ++i;
  }
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  url.scheme = input.substr(0, i);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), lower);
  std::string_view rest = std::string_view(input).substr(i + 1);

  // The fragment and the query come off first; neither belongs to the authority.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment is cut before the query is looked for, so a "?" after the "#" stays in it:
    // "x:a#b?c" has the fragment "b?c" and no query.
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  const bool special = url.special();
  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    // The last "@" ends the user info and the first ":" in it ends the name: "u@v:p:q@h" gives the
    // user "u@v", the password "p:q" and the host "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const auto info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      const auto colon = info.find(':');
      url.username = std::string(info.substr(0, colon));
      if (colon != std::string_view::npos) url.password = std::string(info.substr(colon + 1));
    }
    const bool require_host = special && url.scheme != "file";
    if (!parse_host_port(authority, url, require_host)) {
      // User info, query and fragment are already filled in here, and plain strings do not wipe
      // themselves when freed.
      wipe(url);
      return std::nullopt;
    }
  }

  std::string path(rest);
  if (special) {
    // Only the path is changed; backslashes in the query and fragment were split off earlier and
    // stay.
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty()) path = "/";
  }
  url.path = std::move(path);
  return url;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty parts are skipped, and only the first "=" splits: "a=b=c&&d" gives "a" with "b=c",
    // then "d" with an empty value. Order and repeated names are kept.
    if (part.empty()) continue;
    const auto eq = part.find('=');
    std::string name(part.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    // Blanks are put in before decoding, so that an escaped plus, "%2B", survives as "+".
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    pairs.emplace_back(percent_decode(name), percent_decode(value));
  }
  return pairs;
}

}  // namespace morvalen

/*
 * Splits a version text into numbers, pre-release and build parts, refusing what breaks the
 * format. parse_semver cuts from the right end, build first, then pre-release, and passes each
 * tail to valid_identifiers before the remaining core goes to parse_number. A failed step discards
 * everything read so far.
 */
#include "context/semver.hpp"

#include <charconv>

namespace morvalen {
namespace {

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// Dot-separated, non-empty, [0-9A-Za-z-]; numeric pre-release identifiers carry no
// leading zero.
bool valid_identifiers(std::string_view text, bool pre_release) {
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // This also catches a trailing dot, as in "rc.": start then equals the size and the identifier
    // is empty.
    if (id.empty()) return false;
    bool numeric = true;
    for (const char c : id) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
      numeric = numeric && digit;
    }
    if (pre_release && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The plus is cut first because build metadata may contain a dash: "1.2.3+b-7" must not yield a
  // pre-release "7".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto dot1 = text.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const auto dot2 = text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, dot1), v.major) ||
      !parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1), v.minor) ||
      !parse_number(text.substr(dot2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

}  // namespace morvalen

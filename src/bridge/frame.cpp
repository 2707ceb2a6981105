#include "bridge/frame.hpp"

#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <string_view>

namespace morvalen::bridge {
namespace {

bool starts_number(std::uint8_t c) { return c == '-' || (c >= '0' && c <= '9'); }
bool in_number(std::uint8_t c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// A number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.' && (++i, !digits())) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// True when the text is a JSON number beyond the range of a double (the reader
// refuses those outright, which would end the connection for a body that is valid
// JSON). Anything else is left for the reader to judge.
bool beyond_double(const std::string& number) {
  static const locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
  return json_number(number) && std::isinf(::strtod_l(number.c_str(), nullptr, c_locale));
}

// The body with every number beyond the range of a double replaced by the largest
// double of its sign, which no field rule accepts; nullopt when there is none.
std::optional<std::string> saturate_huge_numbers(std::span<const std::uint8_t> body) {
  std::optional<std::string> out;
  bool in_string = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < body.size();) {
    const auto c = body[i];
    if (in_string) {
      if (c == '\\') i += 2;
      else {
        if (c == '"') in_string = false;
        ++i;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (!starts_number(c)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < body.size() && in_number(body[end])) ++end;
    const std::string number(body.begin() + static_cast<std::ptrdiff_t>(i),
                             body.begin() + static_cast<std::ptrdiff_t>(end));
    if (beyond_double(number)) {
      if (!out) out.emplace();
      out->append(body.begin() + static_cast<std::ptrdiff_t>(copied),
                  body.begin() + static_cast<std::ptrdiff_t>(i));
      out->append(c == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308");
      copied = end;
    }
    i = end;
  }
  if (out) out->append(body.begin() + static_cast<std::ptrdiff_t>(copied), body.end());
  return out;
}

}  // namespace

std::optional<std::size_t> frame_length(std::span<const std::uint8_t, kFrameHeaderBytes> header) {
  const std::uint32_t n = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                          std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  if (n == 0 || n > kMaxFrameBody) return std::nullopt;
  return n;
}

std::optional<nlohmann::json> parse_frame_body(std::span<const std::uint8_t> body) {
  // The reader would skip a byte-order mark; it is not white space, so not JSON here.
  if (body.size() >= 3 && body[0] == 0xEF && body[1] == 0xBB && body[2] == 0xBF) {
    return std::nullopt;
  }
  auto saturated = saturate_huge_numbers(body);
  auto value = saturated ? nlohmann::json::parse(*saturated, nullptr, false)
                         : nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint8_t>> encode_frame(std::string_view body) {
  if (body.empty() || body.size() > kMaxFrameBody) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderBytes + body.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace morvalen::bridge

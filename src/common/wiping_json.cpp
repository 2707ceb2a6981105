#include "common/wiping_json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <vector>

namespace morvalen {
namespace {

// One JSON text read the way the library's strict reader reads it (the same values,
// numbers and refusals), without its raw copy of every token.
template <typename J>
class WipingReader {
 public:
  WipingReader(std::string_view text, bool refuse_repeated_keys)
      : s_(text), refuse_repeated_keys_(refuse_repeated_keys) {}

  std::optional<J> read() {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // skipped, as the library does
    J root;
    if (!read_tree(root)) return std::nullopt;
    skip_space();
    if (i_ != s_.size()) return std::nullopt;
    return root;
  }

 private:
  using String = typename J::string_t;

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  bool digit() const { return peek() >= '0' && peek() <= '9'; }
  void skip_space() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++i_;
  }

  // Without recursion, so no depth of nesting can exhaust the stack.
  bool read_tree(J& root) {
    std::vector<J*> open;  // the containers not yet closed, innermost last
    J* slot = &root;       // where the next value goes
    for (;;) {
      skip_space();
      const int c = peek();
      if (c == '{' || c == '[') {
        ++i_;
        *slot = J(c == '{' ? J::value_t::object : J::value_t::array);
        open.push_back(slot);
        skip_space();
        if (peek() != (c == '{' ? '}' : ']')) {
          if (!(slot = next_slot(*open.back()))) return false;
          continue;
        }
        ++i_;
        open.pop_back();
      } else if (!read_scalar(*slot)) {
        return false;
      }
      // A value is complete: close what ends here, or go on to the next element.
      for (;;) {
        if (open.empty()) return true;
        skip_space();
        J& top = *open.back();
        if (peek() == ',') {
          ++i_;
          if (!(slot = next_slot(top))) return false;
          break;
        }
        if (peek() != (top.is_object() ? '}' : ']')) return false;
        ++i_;
        open.pop_back();
      }
    }
  }

  // The place of the next element: a new array element, or the member named by the
  // key that follows (an earlier member of that name is replaced, as the library does).
  J* next_slot(J& container) {
    if (container.is_array()) return &container.emplace_back(nullptr);
    skip_space();
    String key;
    if (peek() != '"' || !read_string(key)) return nullptr;
    skip_space();
    if (peek() != ':') return nullptr;
    ++i_;
    if (refuse_repeated_keys_ && container.contains(key)) return nullptr;
    return &container[std::move(key)];
  }

  bool read_scalar(J& out) {
    const int c = peek();
    if (c == '"') {
      String text;
      if (!read_string(text)) return false;
      out = J(std::move(text));
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
    if (word("true")) out = J(true);
    else if (word("false")) out = J(false);
    else if (word("null")) out = J(nullptr);
    else return false;
    return true;
  }

  bool word(std::string_view w) {
    if (!s_.substr(i_).starts_with(w)) return false;
    i_ += w.size();
    return true;
  }

  bool read_number(J& out) {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      return false;
    }
    bool integral = true;
    if (peek() == '.') {
      ++i_;
      integral = false;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      integral = false;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    const std::string token(s_.substr(start, i_ - start));
    // An integer that does not fit 64 bits is read as a double, as the library does.
    if (integral) {
      errno = 0;
      if (negative) {
        const long long v = std::strtoll(token.c_str(), nullptr, 10);
        if (errno == 0) out = J(static_cast<typename J::number_integer_t>(v));
      } else {
        const unsigned long long v = std::strtoull(token.c_str(), nullptr, 10);
        if (errno == 0) out = J(static_cast<typename J::number_unsigned_t>(v));
      }
      if (errno == 0) return true;
    }
    static const locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
    const double v = ::strtod_l(token.c_str(), nullptr, c_locale);
    if (!std::isfinite(v)) return false;  // beyond a double: refused, as the library does
    out = J(v);
    return true;
  }

  int hex4() {
    if (s_.size() - i_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      const int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  static void append_utf8(String& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool read_escape(String& out) {
    const int e = peek();
    ++i_;
    switch (e) {
      case '"': case '\\': case '/': out += static_cast<char>(e); return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    int cp = hex4();
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {  // only with its low half
      if (!s_.substr(i_).starts_with("\\u")) return false;
      i_ += 2;
      const int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, static_cast<std::uint32_t>(cp));
    return true;
  }

  // A string from its opening quote; raw bytes must be well-formed UTF-8 without controls.
  bool read_string(String& out) {
    ++i_;
    for (;;) {
      const int b = peek();
      if (b < 0x20) return false;  // the end of the text, or a control
      ++i_;
      if (b == '"') return true;
      if (b == '\\') {
        if (!read_escape(out)) return false;
        continue;
      }
      out += static_cast<char>(b);
      if (b < 0x80) continue;
      // The bytes that may follow a lead byte (RFC 3629): the second one's range is
      // narrower after E0, ED, F0 and F4.
      int more = 0;
      int low = 0x80;
      int high = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        more = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        more = 2;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        more = 3;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
      } else {
        return false;
      }
      for (int k = 0; k < more; ++k, low = 0x80, high = 0xBF) {
        const int t = peek();
        if (t < low || t > high) return false;
        out += static_cast<char>(t);
        ++i_;
      }
    }
  }

  std::string_view s_;
  bool refuse_repeated_keys_;
  std::size_t i_ = 0;
};

}  // namespace

template <typename J>
std::optional<J> parse_wiping_json(std::string_view text, bool refuse_repeated_keys) {
  return WipingReader<J>(text, refuse_repeated_keys).read();
}

template std::optional<WipingOrderedJson> parse_wiping_json(std::string_view, bool);
template std::optional<WipingJson> parse_wiping_json(std::string_view, bool);

}  // namespace morvalen

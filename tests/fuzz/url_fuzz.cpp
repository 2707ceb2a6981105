// The URL parser and form decoding, as the navigation guard and capture use them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto url = morvalen::parse_url(text)) {
    if (url->scheme.empty()) std::abort();
    (void)url->href();
    if (url->query) (void)morvalen::parse_form_urlencoded(*url->query);
  }
  for (const auto& [name, value] : morvalen::parse_form_urlencoded(text)) {
    if (name.size() > size || value.size() > size) std::abort();
  }
  (void)morvalen::percent_decode(text);
  return 0;
}

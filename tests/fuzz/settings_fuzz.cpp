// The settings file as read at start-up; what it reads back is written and read again
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const morvalen::Settings read =
      morvalen::parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  const morvalen::Settings again = morvalen::parse_settings(morvalen::serialize_settings(read));
  if (again.shortcut != read.shortcut || again.passwords_shortcut != read.passwords_shortcut) std::abort();
  return 0;
}

// Accelerator texts from the page and the settings file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/accelerator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto accelerator = morvalen::parse_accelerator(text)) {
    (void)morvalen::keysym_name(accelerator->hotkey.key);
  }
  return 0;
}

// A decoded QR text: classification and the label cleaning of its preview.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "capture/classify.hpp"

namespace {

// The preview's texts are valid UTF-8 of at most `limit` characters, without controls.
void check_label(const std::string& label, std::size_t limit) {
  if (morvalen::capture::utf8_replace_invalid(label) != label) std::abort();
  std::size_t characters = 0;
  for (const unsigned char c : label) characters += (c & 0xC0) != 0x80;
  if (characters > limit) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto preview = morvalen::capture::classify_capture_text(text)) {
    if (preview->kind != "otpauth" && preview->kind != "migration") std::abort();
    if (preview->issuer) check_label(*preview->issuer, morvalen::capture::kLabelLimit);
    if (preview->account) check_label(*preview->account, morvalen::capture::kLabelLimit);
  }
  const std::string valid = morvalen::capture::utf8_replace_invalid(text);
  check_label(morvalen::capture::sanitize_label(valid, 80), 80);
  (void)morvalen::capture::trim_white_space(valid);
  return 0;
}

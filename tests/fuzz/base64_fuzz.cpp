// Strict base64 of the three forms: whatever decodes encodes back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morvalen::Base64Form;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto form : {Base64Form::standard, Base64Form::standard_nofill, Base64Form::url_nofill}) {
    const auto bytes = morvalen::base64_decode(text, form);
    const auto secret = morvalen::base64_decode_secret(text, form);
    // The plain and the secret decoder must accept exactly the same texts.
    if (bytes.has_value() != secret.has_value()) std::abort();
    if (!bytes) continue;
    // This also catches stray low bits: "QR==" would give the same byte as "QQ==" but encode back
    // as "QQ==", so standard decoding has to refuse it.
    if (!secret->equals(*bytes) || morvalen::base64_encode(*bytes, form) != text) std::abort();
  }
  return 0;
}

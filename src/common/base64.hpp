#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secure_buffer.hpp"

namespace morvalen {

// The three forms that cross the command boundary.
enum class Base64Form {
  standard,         // "+/" with "=" fill
  standard_nofill,  // "+/" without fill
  url_nofill,       // "-_" without fill
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form);

// Strict: every character must belong to the form's alphabet, the fill must be
// exactly what the form requires, and unused trailing bits must be zero.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Form form);

// Same, decoding straight into wiping memory for secrets.
std::optional<SecureBuffer> base64_decode_secret(std::string_view text, Base64Form form);

}  // namespace morvalen

/*
 * Translates between ErrorCode, its text and the 8-bit status through one table, where a text's
 * position is the number of its code. The table must therefore keep the order of the enum; a
 * number past its end counts as failed, the last entry.
 */
#include "common/error_code.hpp"

#include <array>

namespace morvalen {
namespace {
constexpr std::array<std::string_view, 10> kTexts = {
    "keychain_unavailable", "not_found", "cancelled", "invalid_input", "permission_denied",
    "no_qr",                "conflict",  "unsupported", "io",          "failed",
};
}  // namespace

std::string_view error_text(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  return index < kTexts.size() ? kTexts[index] : kTexts.back();
}

std::optional<ErrorCode> error_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    if (kTexts[i] == text) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

std::optional<ErrorCode> status_error(Status status) {
  if (status == kStatusOk) return std::nullopt;
  if (status < kTexts.size()) return static_cast<ErrorCode>(status);
  return ErrorCode::failed;
}

}  // namespace morvalen

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/secure_buffer.hpp"

namespace morvalen::capture {

// One byte per pixel: (299 R + 587 G + 114 B) / 1000, alpha ignored. The output
// must hold width * height bytes.
void rgba_to_grey(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> grey);

// The text of the first QR code in the image whose payload is UTF-8; nullopt when
// there is none (or the buffer is shorter than width * height * 4).
std::optional<SecureBuffer> decode_qr(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                      std::uint32_t height);

// The same over a grey image (width * height bytes). The image is used as scratch
// space and is left wiped.
std::optional<SecureBuffer> decode_qr_grey(std::span<std::uint8_t> grey, std::uint32_t width,
                                           std::uint32_t height);

bool is_utf8(std::span<const std::uint8_t> bytes);

}  // namespace morvalen::capture

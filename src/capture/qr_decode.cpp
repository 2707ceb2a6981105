/*
 * Finds a QR code in an image and returns its payload in a SecureBuffer, wiping the grey image and
 * the library's payload buffers on the way. decode_qr checks the size, converts RGBA to grey and
 * passes that to decode_qr_grey, which runs the ZXing reader on the image as given and, if that
 * finds nothing, on its inverse. Each pass hands its results to first_utf8, which picks the
 * payload.
 */
#include "capture/qr_decode.hpp"

#include <ZXing/ReadBarcode.h>

#include <limits>

namespace morvalen::capture {
namespace {

std::optional<SecureBuffer> first_utf8(ZXing::Results& results) {
  std::optional<SecureBuffer> found;
  for (auto& r : results) {
    // The copy must be taken before the wipe below. The loop also goes on after a match, because
    // the remaining results hold payloads that have to be erased too.
    if (!found && r.isValid() && is_utf8(r.bytes())) found.emplace(r.bytes());
    // The library's copies of the payload (decoded and as codewords) hold the secret too.
    auto& bytes = const_cast<ZXing::ByteArray&>(r.bytes());
    if (!bytes.empty()) secure_wipe(bytes.data(), bytes.size());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    auto& raw = const_cast<ZXing::ByteArray&>(r.rawBytes());
#pragma GCC diagnostic pop
    if (!raw.empty()) secure_wipe(raw.data(), raw.size());
  }
  return found;
}

std::optional<SecureBuffer> read(const std::uint8_t* grey, std::uint32_t width,
                                 std::uint32_t height) {
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setTryRotate(false);
  hints.setBinarizer(ZXing::Binarizer::LocalAverage);
  // The casts to int rely on the limits checked in decode_qr_grey. Rows are read as width bytes
  // each, with no padding between them.
  ZXing::ImageView view(grey, static_cast<int>(width), static_cast<int>(height),
                        ZXing::ImageFormat::Lum);
  auto results = ZXing::ReadBarcodes(view, hints);
  return first_utf8(results);
}

}  // namespace

bool is_utf8(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // The bounds test comes first, so a sequence cut off by the end of the input is refused
      // without reading past it.
      if (i + k >= b.size() || (b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Example: E2 82 AC gathers 0x2, 0x82, then 0x20AC, which is above the three-byte minimum
    // 0x800 and passes. C0 80 gathers 0, below 0x80, and is refused.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

void rgba_to_grey(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> grey) {
  const std::size_t count = static_cast<std::size_t>(width) * height;
  const std::uint8_t* p = rgba.data();
  std::uint8_t* g = grey.data();
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    // The weights add up to 1000, so the result never exceeds 255: white gives 255 and pure red
    // 76245 / 1000 = 76. Neither buffer length is checked here; the caller must do so.
    g[i] = static_cast<std::uint8_t>((299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u);
  }
}

std::optional<SecureBuffer> decode_qr_grey(std::span<std::uint8_t> grey, std::uint32_t width,
                                           std::uint32_t height) {
  const std::size_t count = static_cast<std::size_t>(width) * height;
  if (width == 0 || height == 0 || grey.size() < count ||
      width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  auto text = read(grey.data(), width, height);
  if (!text) {
    // A code printed light on dark reads once the image is inverted.
    for (std::size_t i = 0; i < count; ++i) grey[i] = static_cast<std::uint8_t>(255 - grey[i]);
    text = read(grey.data(), width, height);
  }
  // The wipe has to wait until both passes are over, since the second one reads the same buffer.
  secure_wipe(grey.data(), count);
  return text;
}

std::optional<SecureBuffer> decode_qr(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                      std::uint32_t height) {
  const std::size_t count = static_cast<std::size_t>(width) * height;
  // Dividing the buffer size, rather than multiplying count by 4, keeps huge dimensions from
  // wrapping around and passing the test.
  if (width == 0 || height == 0 || rgba.size() / 4 < count) return std::nullopt;
  SecureBuffer grey(count);
  rgba_to_grey(rgba, width, height, grey.span());
  return decode_qr_grey(grey.span(), width, height);
}

}  // namespace morvalen::capture

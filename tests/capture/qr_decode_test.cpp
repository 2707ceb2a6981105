/*
 * Draws codes made by the qrencode tool on an in-memory canvas and checks what the decoder reads
 * back. The tests cover the grey conversion, colours and inversion, payloads that must be passed
 * over, buffers whose size does not match, and the wiping of the grey image. They need the
 * qrencode tool, since its output is the input to the decoder.
 */
#include "capture/qr_decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "capture/qr_image.hpp"

namespace morvalen::capture {
namespace {

using testing::Canvas;
using testing::qrencode;

const std::string kLink = "otpauth://totp/ACME:alice?secret=JBFHX9CSUMMI2IFV&issuer=ACME";

// Copies the decoded text into a plain string so that it can be compared; nullopt means no code
// was read.
std::optional<std::string> decode(const Canvas& c) {
  auto text = decode_qr(c.image.pixels, c.image.width, c.image.height);
  if (!text) return std::nullopt;
  return std::string(text->text());
}

// The results are cut, not rounded: pure green gives 255 * 587 / 1000 = 149.685, stored as 149,
// and (1, 2, 3) gives 1.815, stored as 1. The alpha bytes differ from pixel to pixel without any
// effect.
TEST(RgbaToGrey, WeightsWithIntegerDivisionAndIgnoresAlpha) {
  const std::uint8_t rgba[] = {255, 0,   0,   0, 0,  255, 0,  17, 0, 0, 255, 255,
                               255, 255, 255, 0, 10, 20,  30, 99, 1, 2, 3,   4};
  std::uint8_t grey[6] = {};
  rgba_to_grey(rgba, 3, 2, grey);
  const std::uint8_t expected[] = {76, 149, 29, 255, 18, 1};
  EXPECT_TRUE(std::equal(std::begin(grey), std::end(grey), std::begin(expected)));
}

TEST(DecodeQr, ReadsCodesInTheirUsualForms) {
  const auto modules = qrencode(kLink);
  struct {
    const char* name;
    testing::Rgb dark, light, fill;
    int scale;
  } cases[] = {
      {"black_on_white", {0, 0, 0}, {255, 255, 255}, {255, 255, 255}, 4},
      {"small_modules", {0, 0, 0}, {255, 255, 255}, {200, 200, 200}, 2},
      {"coloured", {20, 30, 120}, {250, 240, 120}, {90, 90, 90}, 3},
      {"inverted", {255, 255, 255}, {0, 0, 0}, {0, 0, 0}, 4},
  };
  for (const auto& c : cases) {
    Canvas canvas(420, 300, c.fill);
    canvas.draw(modules, 60, 40, c.scale, c.dark, c.light);
    EXPECT_EQ(decode(canvas), kLink) << c.name;
  }
}

TEST(DecodeQr, SkipsPayloadsThatAreNotUtf8) {
  Canvas canvas(600, 300);
  canvas.draw(qrencode("\xFF\xFE not text \xC0\x80"), 20, 40, 4);
  EXPECT_EQ(decode(canvas), std::nullopt);
  // Added beside the unreadable code, not in place of it, so the decoder has to go on past a
  // rejected payload to find this one.
  canvas.draw(qrencode(kLink), 320, 40, 4);
  EXPECT_EQ(decode(canvas), kLink);
}

TEST(DecodeQr, NothingForACutCodeAnEmptyImageOrAShortBuffer) {
  const auto modules = qrencode(kLink);
  Canvas cut(200, 200);
  // From 100 to the edge at 200 there is room for just 25 modules of 4 pixels in each direction.
  cut.draw(modules, 100, 100, 4);  // most of the code lies outside
  EXPECT_EQ(decode(cut), std::nullopt);
  EXPECT_EQ(decode(Canvas(300, 300)), std::nullopt);

  Canvas full(300, 300);
  full.draw(modules, 40, 40, 4);
  const auto& px = full.image.pixels;
  // Shows that the full buffer decodes, so the failures below come from the sizes: one byte less
  // than 300 * 300 * 4, or a zero dimension.
  EXPECT_TRUE(decode_qr(px, 300, 300));
  EXPECT_FALSE(decode_qr(std::span(px).first(px.size() - 1), 300, 300));
  EXPECT_FALSE(decode_qr(px, 0, 300));
  EXPECT_FALSE(decode_qr(px, 300, 0));
}

TEST(DecodeQr, LeavesTheGreyImageWiped) {
  Canvas canvas(300, 300);
  canvas.draw(qrencode(kLink), 40, 40, 4);
  std::vector<std::uint8_t> grey(300 * 300);
  rgba_to_grey(canvas.image.pixels, 300, 300, grey);
  // The grey buffer is passed as writable memory and overwritten; a caller that still needs the
  // pixels must keep its own copy.
  EXPECT_TRUE(decode_qr_grey(grey, 300, 300));
  EXPECT_TRUE(std::all_of(grey.begin(), grey.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace morvalen::capture

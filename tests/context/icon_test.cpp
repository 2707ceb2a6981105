/*
 * Tests how icon_to_rgba combines colour pixels and a mask into RGBA, and which side length
 * icon_side picks.
 */
#include "context/icon.hpp"

#include <gtest/gtest.h>

namespace morvalen {
namespace {

TEST(Icon, SwapsBlueAndRedAndKeepsAlphaWhenAnyPixelHasIt) {
  // The second pixel's alpha of 200 makes the mask irrelevant, so the first pixel stays at alpha 0
  // although its mask value is 0.
  IconBitmap icon{2, 1, std::vector<std::uint8_t>{1, 2, 3, 0, 4, 5, 6, 200}, {0, 0}};
  const auto out = std::get<RgbaIcon>(icon_to_rgba(icon));
  EXPECT_EQ(out.rgba, (std::vector<std::uint8_t>{3, 2, 1, 0, 6, 5, 4, 200}));
}

TEST(Icon, TakesAlphaFromTheMaskWhenNoPixelHasIt) {
  IconBitmap icon{2, 1, std::vector<std::uint8_t>{1, 2, 3, 0, 4, 5, 6, 0}, {0, 1}};
  const auto out = std::get<RgbaIcon>(icon_to_rgba(icon));
  EXPECT_EQ(out.rgba[3], 255);  // mask 0: opaque
  EXPECT_EQ(out.rgba[7], 0);
}

TEST(Icon, RefusesMonochromeIconsAndUsesTheDefaultSize) {
  // Without colour pixels the result holds its other alternative, a string with the reason.
  IconBitmap mono{32, 32, std::nullopt, std::vector<std::uint8_t>(1024)};
  EXPECT_EQ(std::get<std::string>(icon_to_rgba(mono)), "monochrome icons are not supported");
  EXPECT_EQ(icon_side(0), 32);
  EXPECT_EQ(icon_side(-5), 32);
  EXPECT_EQ(icon_side(48), 48);
}

}  // namespace
}  // namespace morvalen

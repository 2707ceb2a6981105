/*
 * Checks a system icon bitmap and reorders its pixels to RGBA, taking opacity from the mask when
 * the colours carry none.
 */
#include "context/icon.hpp"

namespace morvalen {

int icon_side(int reported) { return reported < 1 ? 32 : reported; }

std::variant<RgbaIcon, std::string> icon_to_rgba(const IconBitmap& icon) {
  if (!icon.color_bgra) return std::string("monochrome icons are not supported");
  const std::size_t pixels = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height);
  const auto& bgra = *icon.color_bgra;
  if (icon.width <= 0 || icon.height <= 0 || bgra.size() < pixels * 4) return std::string("bad icon bitmap");
  RgbaIcon out{icon.width, icon.height, std::vector<std::uint8_t>(pixels * 4)};
  bool any_alpha = false;
  // The whole image is scanned before any pixel is written, since one non-zero alpha switches
  // every pixel away from the mask.
  for (std::size_t i = 0; i < pixels; ++i) any_alpha |= bgra[i * 4 + 3] != 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    out.rgba[i * 4 + 0] = bgra[i * 4 + 2];
    out.rgba[i * 4 + 1] = bgra[i * 4 + 1];
    out.rgba[i * 4 + 2] = bgra[i * 4 + 0];
    if (any_alpha) {
      out.rgba[i * 4 + 3] = bgra[i * 4 + 3];
    } else {
      // A pixel beyond the end of a short mask becomes transparent.
      const bool opaque = i < icon.mask.size() && icon.mask[i] == 0;
      out.rgba[i * 4 + 3] = opaque ? 255 : 0;
    }
  }
  return out;
}

}  // namespace morvalen

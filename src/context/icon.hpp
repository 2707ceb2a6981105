#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morvalen {

// An icon as the system hands it over: a colour bitmap in BGRA order (absent for a
// monochrome icon) and a 1-byte-per-pixel mask (0 = opaque).
struct IconBitmap {
  int width = 0;
  int height = 0;
  std::optional<std::vector<std::uint8_t>> color_bgra;
  std::vector<std::uint8_t> mask;
};

struct RgbaIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Blue and red swap; when no pixel carries alpha, the mask gives it. A monochrome
// icon is refused with "monochrome icons are not supported".
std::variant<RgbaIcon, std::string> icon_to_rgba(const IconBitmap& icon);

// The system icon size: each side taken as 32 when the system reports less than 1.
int icon_side(int reported);

}  // namespace morvalen

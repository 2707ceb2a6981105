/*
 * Runs one capture from start to end: it asks the screen for its monitors, cuts the region to one
 * of them, grabs those pixels and has them decoded. A failed step ends the task with an error
 * text, while an image without a readable code gives NoQr.
 */
#include "capture/region_task.hpp"

#include "capture/qr_decode.hpp"

namespace morvalen::capture {

RegionResult capture_region_task(platform::Screen& screen, const DeviceRegion& region) {
  const auto monitors = screen.monitors();
  if (!monitors) return std::string("display unreachable");
  auto area = clamp_to_monitor(region, *monitors);
  if (auto* error = std::get_if<std::string>(&area)) return std::move(*error);
  const auto& grab_area = std::get<GrabArea>(area);
  auto image = screen.grab(grab_area.x, grab_area.y, grab_area.width, grab_area.height);
  if (!image) return std::string("Get RGBA data failed");
  const std::size_t need = static_cast<std::size_t>(image->width) * image->height * 4;
  // decode_qr answers nullopt for a short buffer as well, which would pass for NoQr; this test
  // reports it as an error instead.
  if (image->pixels.size() < need) return std::string("RgbaImage::from_raw failed");
  auto text = decode_qr(image->pixels, image->width, image->height);
  // The pixels show the secret as well.
  if (!image->pixels.empty()) secure_wipe(image->pixels.data(), image->pixels.size());
  if (!text) return NoQr{};
  return std::move(*text);
}

}  // namespace morvalen::capture

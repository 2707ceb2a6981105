#pragma once

#include <string>
#include <variant>

#include "capture/geometry.hpp"
#include "common/secure_buffer.hpp"
#include "platform/screen.hpp"

namespace morvalen::capture {

struct NoQr {};

// The decoded text, no code, or an error text that stays inside the program.
using RegionResult = std::variant<SecureBuffer, NoQr, std::string>;

// Grabs the region, cut to the monitor under its centre, and decodes it. Blocking.
RegionResult capture_region_task(platform::Screen& screen, const DeviceRegion& region);

}  // namespace morvalen::capture

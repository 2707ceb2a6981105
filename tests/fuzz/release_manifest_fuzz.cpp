// The update endpoint's answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/updater/release_manifest.hpp"

// Runs arbitrary bytes through the release manifest parser and drops the result, so only a crash
// or an escaping exception fails a run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)morvalen::updater::parse_release_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

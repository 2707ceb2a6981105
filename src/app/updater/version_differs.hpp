#pragma once

#include "context/semver.hpp"

namespace morvalen::updater {

// The release is offered unless it is exactly the running version (numbers,
// pre-release and build metadata); a lower version is offered too.
inline bool version_differs(const SemVer& running, const SemVer& offered) {
  return !(running == offered);
}

}  // namespace morvalen::updater

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace morvalen::platform {

// One app-mode process per user: the first holds the instance socket, a later one
// tells it about the launch and ends.
class SingleInstance {
 public:
  enum class Role { primary, secondary, unavailable };
  virtual ~SingleInstance() = default;
  virtual Role role() const = 0;
};

// on_second_launch runs on a background thread of the primary.
std::unique_ptr<SingleInstance> acquire_single_instance(const std::filesystem::path& socket_path,
                                                        std::function<void()> on_second_launch);

// The per-user runtime folder ($XDG_RUNTIME_DIR, or a private 0700 folder under
// fallback_parent), or nullopt when neither is usable.
std::optional<std::filesystem::path> runtime_folder(const std::filesystem::path& fallback_parent);

}  // namespace morvalen::platform

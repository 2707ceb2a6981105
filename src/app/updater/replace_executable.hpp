#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace morvalen::updater {

// The file of the running program, links resolved; nullopt when it is gone.
std::optional<std::filesystem::path> running_executable();

// Writes the bytes to a new file beside the target, with the target's permission
// bits, syncs it and renames it over the target, so the target is either the old
// file or the whole new one. False, with the target untouched, on any failure.
bool replace_file_atomically(const std::filesystem::path& target,
                             std::span<const std::uint8_t> bytes);

}  // namespace morvalen::updater

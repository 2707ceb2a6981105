#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_code.hpp"

namespace morvalen {

struct NativeHostSettings {
  std::string identifier;                     // the host's name
  std::vector<std::string> chromium_ids;      // 32 lower-case letters each
  std::string firefox_id;
};

NativeHostSettings deployment_native_host_settings(std::string_view identifier);

// The manifest texts: pretty-printed, keys ascending, one line feed at the end.
std::string chromium_manifest(const NativeHostSettings& s, const std::filesystem::path& executable);
std::string firefox_manifest(const NativeHostSettings& s, const std::filesystem::path& executable);

// Writes through a ".tmp" beside the file and a rename, and not at all when the file
// already holds exactly these bytes.
Status write_if_changed(const std::filesystem::path& path, std::string_view bytes);

struct NativeHostFolders {
  std::filesystem::path app;  // the application's own copies
  // Where each browser looks for the current user's hosts, in place of registry keys.
  std::filesystem::path chrome, chromium, edge, firefox;
};

NativeHostFolders native_host_folders(const std::filesystem::path& home, const std::filesystem::path& data_dir,
                                      const std::filesystem::path& config_home);

void register_native_hosts(const NativeHostSettings& settings, const std::filesystem::path& executable,
                           const NativeHostFolders& folders);

// At every start, on a thread of its own; failures are dropped.
void start_native_host_registration(std::string_view identifier);

// Tests replace the registration so that it never writes into the real home folder.
void set_native_host_registrar(std::function<void()> registrar);

}  // namespace morvalen

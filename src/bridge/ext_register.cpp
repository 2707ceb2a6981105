/*
 * Builds the JSON manifests that let browsers find this executable as a native messaging host, and
 * writes them into per-user folders. start_native_host_registration resolves the executable, home
 * and config folders on the calling thread, then hands copies to a detached thread that runs
 * register_native_hosts. That writes the application's own copies first and the browsers' copies
 * after, through write_if_changed. A registrar set beforehand takes the place of this whole flow.
 */
#include "bridge/ext_register.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/extension_ids.hpp"
#include "common/posix_file.hpp"
#include "common/spawn_thread.hpp"
#include "deployment.hpp"
#include "secrets/data_dir.hpp"

namespace morvalen {
namespace {

constexpr std::string_view kDescription = "Morvalen para escritorio: desbloqueo de la extensi\u00f3n";

std::string manifest_text(const NativeHostSettings& s, const std::filesystem::path& exe, bool firefox) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  if (firefox) {
    m["allowed_extensions"] = nlohmann::ordered_json::array({s.firefox_id});
  } else {
    auto origins = nlohmann::ordered_json::array();
    for (const auto& id : s.chromium_ids) origins.push_back("chrome-extension://" + id + "/");
    m["allowed_origins"] = origins;
  }
  m["description"] = kDescription;
  m["name"] = s.identifier;
  // A path that is not UTF-8 becomes U+FFFD rather than a broken manifest.
  m["path"] = exe.string();
  m["type"] = "stdio";
  return m.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// An unset, empty or relative value gives the fallback, so the result does not depend on the
// working directory.
std::filesystem::path from_env(const char* name, const std::filesystem::path& fallback) {
  const char* v = std::getenv(name);
  return (v && v[0] == '/') ? std::filesystem::path(v) : fallback;
}

}  // namespace

NativeHostSettings deployment_native_host_settings(std::string_view identifier) {
  NativeHostSettings s;
  s.identifier = std::string(identifier);
  s.chromium_ids = bridge::chromium_extension_ids();
  s.firefox_id = deployment::kFirefoxExtensionId;
  return s;
}

std::string chromium_manifest(const NativeHostSettings& s, const std::filesystem::path& executable) {
  return manifest_text(s, executable, false);
}

std::string firefox_manifest(const NativeHostSettings& s, const std::filesystem::path& executable) {
  return manifest_text(s, executable, true);
}

Status write_if_changed(const std::filesystem::path& path, std::string_view bytes) {
  // Only a regular file can already be right; a link, a FIFO or a folder in the way is
  // neither followed nor waited on.
  int error = 0;
  if (Fd fd = open_regular(path, O_RDONLY, error); fd.get() >= 0) {
    std::vector<std::uint8_t> old;
    // A failed read or differing content falls through to the rewrite below.
    if (read_all(fd.get(), bytes.size(), old) == 0 &&
        std::string_view(reinterpret_cast<const char*>(old.data()), old.size()) == bytes) {
      return kStatusOk;
    }
  }
  std::error_code ec;
  // Missing parents are created, so a browser's folder can appear here before that browser has
  // made it. A folder that already exists is no error.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return to_status(ErrorCode::io);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (replace_file(path, path.string() + ".tmp", std::span(data, bytes.size()), 0644) != 0) {
    return to_status(ErrorCode::io);
  }
  return kStatusOk;
}

// Firefox's folder hangs off the home folder, so config_home moves just the other three browsers'
// folders.
NativeHostFolders native_host_folders(const std::filesystem::path& home, const std::filesystem::path& data_dir,
                                      const std::filesystem::path& config_home) {
  NativeHostFolders f;
  f.app = data_dir / "NativeMessagingHosts";
  f.chrome = config_home / "google-chrome" / "NativeMessagingHosts";
  f.chromium = config_home / "chromium" / "NativeMessagingHosts";
  f.edge = config_home / "microsoft-edge" / "NativeMessagingHosts";
  f.firefox = home / ".mozilla" / "native-messaging-hosts";
  return f;
}

void register_native_hosts(const NativeHostSettings& s, const std::filesystem::path& executable,
                           const NativeHostFolders& folders) {
  const std::string chromium = chromium_manifest(s, executable);
  // When this first copy cannot be written, registration ends before a browser's folder is
  // touched.
  if (write_if_changed(folders.app / (s.identifier + ".json"), chromium) != kStatusOk) return;
  const std::string firefox = firefox_manifest(s, executable);
  // The application's folder holds both variants, so Firefox's needs its own suffix there:
  // "x.json" and "x.firefox.json". A failure here costs Firefox its registration, not the others.
  const bool firefox_ok = write_if_changed(folders.app / (s.identifier + ".firefox.json"), firefox) == kStatusOk;
  // Each browser finds the host by file name in its own folder; a folder whose file
  // is already right is left untouched.
  for (const auto* folder : {&folders.chrome, &folders.chromium, &folders.edge}) {
    (void)write_if_changed(*folder / (s.identifier + ".json"), chromium);
  }
  if (firefox_ok) (void)write_if_changed(folders.firefox / (s.identifier + ".json"), firefox);
}

namespace {
// The static is built on first use. No lock guards it, so a registrar must not be set while a
// start may be reading it.
std::function<void()>& registrar_override() {
  static std::function<void()> r;
  return r;
}
}  // namespace

void set_native_host_registrar(std::function<void()> registrar) { registrar_override() = std::move(registrar); }

void start_native_host_registration(std::string_view identifier) {
  // The replacement runs on the caller's thread, and no folder is looked up.
  if (registrar_override()) return registrar_override()();
  std::error_code ec;
  // The kernel's link names the running binary, whatever the working directory or argv[0].
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const char* home_env = std::getenv("HOME");
  if (ec || !home_env || home_env[0] != '/') return;
  const std::filesystem::path home(home_env);
  const auto folders = native_host_folders(home, data_dir(identifier),
                                           from_env("XDG_CONFIG_HOME", home / ".config"));
  // Registration reports nothing: without a thread it is skipped for this run.
  try_spawn_detached([settings = deployment_native_host_settings(identifier), exe, folders] {
    // The captures are copies that own their strings, because the caller's identifier view may be
    // gone by the time this runs.
    register_native_hosts(settings, exe, folders);
  });
}

}  // namespace morvalen

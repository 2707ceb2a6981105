// The browsers' host manifests: written for any executable path, and over whatever is
// already on disk where one goes. The first byte's low bits pick what is in the way (0 a
// file, 1 a link to a file, 2 a FIFO, 3 a folder; 4 the Firefox manifest; 8 what is in the
// way starts with the manifest itself), the second the length of the path;
// then the path's bytes, then what the file in the way holds.
//   - Each manifest is JSON ending in a line feed, its "path" the executable's when that is
//     UTF-8, well-formed text otherwise.
//   - After a write the file is a regular file of exactly the manifest, nothing left beside
//     it (a folder in the way is an error instead); a link's target and a FIFO's reader are never
//     touched; a second write of the same text leaves the file alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "bridge/ext_register.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace morvalen;
namespace fs = std::filesystem;

using fuzz::check;

const fs::path& folder() { return fuzz::scratch_folder("host-manifest"); }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(out.good());
}

void check_manifest(const std::string& text, const std::string& exe) {
  check(!text.empty() && text.back() == '\n');
  const auto json = nlohmann::json::parse(text, nullptr, false);
  check(!json.is_discarded() && json.is_object() && json.contains("path") &&
        json["path"].is_string());
  const auto& path = json["path"].get_ref<const std::string&>();
  if (valid_utf8(exe) == exe) {
    check(path == exe);
  } else {
    check(valid_utf8(path) == path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int in_the_way = data[0] & 3;
  const std::size_t path_size = std::min<std::size_t>(data[1], size - 2);
  const std::string exe(reinterpret_cast<const char*>(data) + 2, path_size);
  std::string old(reinterpret_cast<const char*>(data) + 2 + path_size, size - 2 - path_size);

  NativeHostSettings settings;
  settings.identifier = "orvendal.morvalen.desktop";
  settings.chromium_ids = {"abcdefghijklmnopabcdefghijklmnop"};
  settings.firefox_id = "morvalen@example.org";
  const std::string manifest =
      (data[0] & 4) ? firefox_manifest(settings, exe) : chromium_manifest(settings, exe);
  check_manifest(manifest, exe);
  if (data[0] & 8) old = manifest + old;  // already right, or right and then more

  const fs::path path = folder() / "host.json";
  const fs::path target = folder() / "target";
  std::error_code ec;
  for (const auto& left : {path, target, fs::path(path.string() + ".tmp")})
    fs::remove_all(left, ec);
  switch (in_the_way) {
    case 0:
      write(path, old);
      break;
    case 1:
      write(target, old);
      fs::create_symlink(target, path);
      break;
    case 2:
      check(::mkfifo(path.c_str(), 0600) == 0);
      break;
    default:
      fs::create_directory(path);
  }

  const Status status = write_if_changed(path, manifest);
  if (in_the_way == 3) {
    // The temporary stays for the next write, which starts by removing it.
    check(status != kStatusOk && fs::is_directory(path));
    return 0;
  }
  check(status == kStatusOk && !fs::exists(path.string() + ".tmp"));
  if (in_the_way == 1) check(read(target) == old);
  struct stat first {};
  check(::lstat(path.c_str(), &first) == 0 && S_ISREG(first.st_mode) && read(path) == manifest);

  check(write_if_changed(path, manifest) == kStatusOk);
  struct stat second {};
  check(::lstat(path.c_str(), &second) == 0 && second.st_ino == first.st_ino &&
        read(path) == manifest);
  return 0;
}

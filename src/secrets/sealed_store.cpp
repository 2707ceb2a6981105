#include "secrets/sealed_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/posix_file.hpp"
#include "secrets/sealed_blob.hpp"

namespace morvalen {
namespace {

constexpr Status kIo = to_status(ErrorCode::io);

// Names go into file names verbatim; anything that could leave the folder is refused.
bool valid_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string associated_data(std::string_view name) {
  std::string aad(kSealedItemLabel);
  aad.append(name);
  return aad;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

enum class ReadOutcome { ok, missing, error, oversized };

// No item this store writes is larger; a bigger file is not one of ours.
constexpr std::size_t kLargestBlob = kSealedItemLimit + kSealedOverhead;

// A FIFO, a link or a folder in place of the item is an error, never a wait.
ReadOutcome read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
  int error = 0;
  Fd fd = open_regular(path, O_RDONLY, error);
  if (fd.get() < 0) return error == ENOENT ? ReadOutcome::missing : ReadOutcome::error;
  const int read = read_all(fd.get(), kLargestBlob, out);
  if (read == EFBIG) return ReadOutcome::oversized;
  return read == 0 ? ReadOutcome::ok : ReadOutcome::error;
}

bool make_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    ec.clear();
  }
  return !ec && std::filesystem::is_directory(dir, ec);
}

}  // namespace

SealedStore::SealedStore(std::filesystem::path dir, DeviceKey key)
    : dir_(std::move(dir)), key_(std::move(key)) {}

std::filesystem::path SealedStore::item_path(std::string_view name) const {
  return dir_ / (std::string(name) + ".bin");
}

std::filesystem::path SealedStore::temp_path(std::string_view name) const {
  return dir_ / (std::string(name) + ".tmp");
}

SealedStore::Item SealedStore::get(std::string_view name) {
  if (!valid_name(name)) return {to_status(ErrorCode::invalid_input), std::nullopt};
  // The key comes first, so a read also creates it when no item exists yet.
  auto key = key_.get_or_create();
  if (key.status != kStatusOk) return {key.status, std::nullopt};

  const auto path = item_path(name);
  std::vector<std::uint8_t> blob;
  switch (read_file(path, blob)) {
    case ReadOutcome::missing:
      return {kStatusOk, std::nullopt};
    case ReadOutcome::error:
      return {kIo, std::nullopt};
    case ReadOutcome::oversized:
      blob.clear();
      break;  // cannot open: discarded below
    case ReadOutcome::ok:
      break;
  }
  const std::string aad = associated_data(name);
  auto plain = open_sealed(SealKey(key.key.data(), kSealedKeyBytes), blob, bytes_of(aad));
  if (!plain) {
    // Sealed under another key, damaged or copied from another item: it can never
    // open again, so it is discarded and reads as absent.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return {kStatusOk, std::nullopt};
  }
  return {kStatusOk, std::move(plain)};
}

Status SealedStore::put(std::string_view name, std::span<const std::uint8_t> plaintext) {
  if (!valid_name(name)) return to_status(ErrorCode::invalid_input);
  if (plaintext.size() > kSealedItemLimit) return to_status(ErrorCode::invalid_input);
  auto key = key_.get_or_create();
  if (key.status != kStatusOk) return key.status;
  const std::string aad = associated_data(name);
  auto blob = seal(SealKey(key.key.data(), kSealedKeyBytes), plaintext, bytes_of(aad));
  key.key.wipe();
  if (!blob) return to_status(ErrorCode::failed);

  std::lock_guard guard(write_mutex_);
  if (!make_dir(dir_)) return kIo;
  // The new content becomes visible only through the rename, so a reader or a crash
  // sees the old file or the new one, never a torn one.
  if (replace_file(item_path(name), temp_path(name), *blob, 0600, before_rename_) != 0) return kIo;
  return kStatusOk;
}

Status SealedStore::remove(std::string_view name) {
  if (!valid_name(name)) return to_status(ErrorCode::invalid_input);
  std::lock_guard guard(write_mutex_);
  if (::unlink(item_path(name).c_str()) != 0 && errno != ENOENT) return kIo;
  // A temporary file left by an interrupted put holds an older copy of the item.
  ::unlink(temp_path(name).c_str());
  return kStatusOk;
}

}  // namespace morvalen

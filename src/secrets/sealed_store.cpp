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
ReadOutcome read_file(int dir, const std::string& name, std::vector<std::uint8_t>& out) {
  int error = 0;
  Fd fd = open_regular_at(dir, name.c_str(), O_RDONLY, error);
  if (fd.get() < 0) return error == ENOENT ? ReadOutcome::missing : ReadOutcome::error;
  const int read = read_all(fd.get(), kLargestBlob, out);
  if (read == EFBIG) return ReadOutcome::oversized;
  return read == 0 ? ReadOutcome::ok : ReadOutcome::error;
}

std::string item_file(std::string_view name) { return std::string(name) + ".bin"; }
std::string temp_file(std::string_view name) { return std::string(name) + ".tmp"; }

}  // namespace

SealedStore::SealedStore(std::filesystem::path dir, DeviceKey key)
    : dir_(std::move(dir)), key_(std::move(key)) {}

std::filesystem::path SealedStore::item_path(std::string_view name) const {
  return dir_ / item_file(name);
}

std::filesystem::path SealedStore::temp_path(std::string_view name) const {
  return dir_ / temp_file(name);
}

SealedStore::Item SealedStore::get(std::string_view name) {
  if (!valid_name(name)) return {to_status(ErrorCode::invalid_input), std::nullopt};
  // The key comes first, so a read also creates it when no item exists yet.
  auto key = key_.get_or_create();
  if (key.status != kStatusOk) return {key.status, std::nullopt};

  // The folder, like its files, is never a link: its files are reached through it.
  int error = 0;
  const Fd dir = open_own_folder(dir_, false, error);
  if (dir.get() < 0) return {error == ENOENT ? kStatusOk : kIo, std::nullopt};
  std::vector<std::uint8_t> blob;
  switch (read_file(dir.get(), item_file(name), blob)) {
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
    ::unlinkat(dir.get(), item_file(name).c_str(), 0);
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
  int error = 0;
  const Fd dir = open_own_folder(dir_, true, error);
  if (dir.get() < 0) return kIo;
  // The new content becomes visible only through the rename, so a reader or a crash
  // sees the old file or the new one, never a torn one.
  if (replace_file_at(dir.get(), item_file(name).c_str(), temp_file(name).c_str(), *blob, 0600,
                      before_rename_) != 0) {
    return kIo;
  }
  return kStatusOk;
}

Status SealedStore::remove(std::string_view name) {
  if (!valid_name(name)) return to_status(ErrorCode::invalid_input);
  std::lock_guard guard(write_mutex_);
  int error = 0;
  const Fd dir = open_own_folder(dir_, false, error);
  if (dir.get() < 0) return error == ENOENT ? kStatusOk : kIo;
  if (::unlinkat(dir.get(), item_file(name).c_str(), 0) != 0 && errno != ENOENT) return kIo;
  // A temporary file left by an interrupted put holds an older copy of the item.
  ::unlinkat(dir.get(), temp_file(name).c_str(), 0);
  return kStatusOk;
}

}  // namespace morvalen

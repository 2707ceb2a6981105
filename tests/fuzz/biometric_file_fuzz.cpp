// A user's biometric file as the unlock reads it back: any bytes in the file are read
// without harm and open only as a blob sealed under that user's key; what the program
// writes reads back and opens to what it sealed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/secure_buffer.hpp"
#include "fuzz_support.hpp"
#include "secrets/biometric.hpp"
#include "secrets/sealed_blob.hpp"

namespace {

using namespace morvalen;
namespace fs = std::filesystem;

using fuzz::check;

const fs::path& folder() { return fuzz::scratch_folder("biometric"); }

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SecureBuffer key = [] {
    std::array<std::uint8_t, kBiometricMinSignature> signature{};
    for (std::size_t i = 0; i < signature.size(); ++i)
      signature[i] = static_cast<std::uint8_t>(i * 13 + 5);
    auto k = derive_biometric_key(signature);
    if (!k || k->size() != kSealedKeyBytes) std::abort();
    return std::move(*k);
  }();
  const SealKey seal_key(key.data(), kSealedKeyBytes);
  const std::string aad = biometric_associated_data("user-1");
  const fs::path file = folder() / "user-1.bin";

  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);
  }
  const BiometricFile read = read_biometric_file(file);
  check(read.status == kStatusOk);
  if (size <= 4096)
    check(read.blob.size() == size && std::equal(read.blob.begin(), read.blob.end(), data));
  if (const auto opened = open_sealed(seal_key, read.blob, bytes_of(aad))) {
    check(read.blob.size() == opened->size() + kSealedOverhead && read.blob[0] == kSealedVersion);
  }

  // The program's own file: the wrap key sealed, written, read back and opened.
  std::array<std::uint8_t, kWrapKeyBytes> wrap{};
  for (std::size_t i = 0; i < size && i < wrap.size(); ++i) wrap[i] = data[i];
  const auto blob = seal(seal_key, wrap, bytes_of(aad));
  check(blob && write_biometric_file(file, *blob) == kStatusOk);
  const BiometricFile again = read_biometric_file(file);
  check(again.status == kStatusOk && again.blob == *blob);
  const auto opened = open_sealed(seal_key, again.blob, bytes_of(aad));
  check(opened && opened->equals(wrap));
  // Under another user's associated data it does not open.
  check(!open_sealed(seal_key, again.blob, bytes_of(biometric_associated_data("user-2"))));
  remove_biometric_file(file);
  check(read_biometric_file(file).status == to_status(ErrorCode::not_found));
  return 0;
}

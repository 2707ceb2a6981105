#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error_code.hpp"
#include "common/secure_buffer.hpp"
#include "secrets/device_key.hpp"

namespace morvalen {

inline constexpr std::size_t kSealedItemLimit = 65536;
inline constexpr std::string_view kSealedItemLabel = "tavimoro/v1/desktop/sealed/";

// Small named secrets on disk, one file per item, each sealed under the device key
// and bound to its name.
class SealedStore {
 public:
  struct Item {
    Status status = kStatusOk;
    std::optional<SecureBuffer> value;  // empty with kStatusOk: no such item
  };

  SealedStore(std::filesystem::path dir, DeviceKey key);

  Item get(std::string_view name);
  Status put(std::string_view name, std::span<const std::uint8_t> plaintext);
  // A missing item is success; the device key is not touched.
  Status remove(std::string_view name);
  bool available() { return key_.available(); }

  std::filesystem::path item_path(std::string_view name) const;
  std::filesystem::path temp_path(std::string_view name) const;
  const std::filesystem::path& dir() const { return dir_; }

  // Runs in put once the temporary file is complete and synced, just before the
  // rename; lets tests stop a writer at its most fragile point.
  void set_before_rename(std::function<void()> hook) { before_rename_ = std::move(hook); }

 private:
  std::filesystem::path dir_;
  DeviceKey key_;
  std::mutex write_mutex_;  // two writers of one name would share the temporary file
  std::function<void()> before_rename_;
};

}  // namespace morvalen

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/updater/release_manifest.hpp"
#include "common/secure_buffer.hpp"
#include "shell/runtime.hpp"

namespace morvalen {

// The six states the shell manages from the start, in the order they are managed.

struct ClipboardState {
  struct Inner {
    bool armed = false;
    std::array<std::uint8_t, 32> digest{};  // meaningful only while armed
  };
  std::mutex mutex;
  Inner inner;
};

struct CaptureState {
  std::mutex mutex;
  std::optional<SecureBuffer> decoded;  // the last decoded QR text
};

struct ShortcutHolder {
  std::mutex main_mutex;
  std::optional<std::string> main;
  std::mutex passwords_mutex;
  std::optional<std::string> passwords;
};

struct SessionFlag {
  std::atomic<bool> unlocked{false};
};

struct PasswordsFlag {
  std::atomic<bool> available{false};
  std::atomic<bool> unlocked{false};
};

// A verified package, kept in memory until it is installed.
struct PendingUpdate {
  updater::Release release;
  std::vector<std::uint8_t> package;
};

struct UpdateState {
  struct Idle {};
  struct Rejected {};
  using Pending = std::variant<Idle, PendingUpdate, Rejected>;
  std::mutex pending_mutex;
  Pending pending = Idle{};
  shell::AsyncLock check_lock;
};

}  // namespace morvalen

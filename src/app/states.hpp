#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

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

struct PendingUpdate {
  std::string version;
  std::string date;
  std::string body;
  std::string url;
  SecureBuffer package;  // verified bytes
  std::string signature;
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

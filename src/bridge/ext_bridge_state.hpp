#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/notice_broadcast.hpp"
#include "bridge/pairing_store.hpp"
#include "bridge/prompt_slot.hpp"
#include "common/error_code.hpp"
#include "common/notifiers.hpp"
#include "common/secure_buffer.hpp"

namespace morvalen::bridge {

inline constexpr std::size_t kMaxPairings = 16;
inline constexpr std::size_t kSpaceKeyBytes = 32;

struct Pairing {
  std::string id;
  std::string user_id;
  std::string origin;
  std::string browser;
  std::string ext_pub;
  SecureBuffer desktop_sk;  // the base64url text of the private scalar
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_used_at;
  std::map<std::string, std::string> sealed;  // space -> standard base64 sealed blob

  Pairing clone() const;
};

// The stored record of "ext-pairings".
struct BridgeData {
  bool enabled = true;
  bool signin_enabled = true;
  std::vector<Pairing> pairings;
};

// nullopt for anything that is not exactly the record's shape (a key twice in one
// object included); the caller then uses the defaults.
std::optional<BridgeData> parse_bridge_data(std::span<const std::uint8_t> bytes);
// Compact JSON in the record's key order.
SecureBuffer serialize_bridge_data(const BridgeData& data);

std::uint64_t now_unix_ms();

enum class KeyError { locked, user_mismatch };
enum class PairingError { unsupported, busy };

// The one shared object of the bridge.
class ExtBridgeState {
 public:
  ExtBridgeState(std::unique_ptr<PairingStore> store, std::shared_ptr<ExtBridgeNotifier> notifier);

  struct Flag {
    Status status = kStatusOk;
    bool value = false;
  };
  struct SpaceKey {
    std::optional<SecureBuffer> key;
    KeyError error = KeyError::locked;
  };
  struct NewPairing {
    std::optional<Pairing> pairing;
    std::string desktop_pub;  // "desktopPub" text
    PairingError error = PairingError::unsupported;
  };

  Flag enabled();
  Flag signin_allowed();                      // "enabled" and "signinEnabled"
  std::optional<std::string> current_user();  // nullopt: locked
  SpaceKey space_key(std::string_view user_id, std::string_view space);
  bool holds_key(std::string_view space);
  std::optional<Pairing> find_pairing(std::string_view id, std::string_view origin);
  NewPairing create_pairing(std::string_view origin, std::string_view user_id,
                            std::string_view ext_pub, std::string_view browser);
  void touch_pairing(std::string_view id);
  Status store_enrolled_blob(std::string_view id, std::string_view space,
                             std::span<const std::uint8_t> blob);
  void record_unlock(std::string_view id, const std::vector<std::string>& stale,
                     bool keys_returned);
  Status revoke_pairing(std::string_view id);
  // Keys are taken over (and wiped when replaced or dropped).
  void set_unlocked_keys(std::optional<std::string> user_id, std::optional<SecureBuffer> codes,
                         std::optional<SecureBuffer> passwords);
  void lock();

  // Runs fn on the loaded data under the data lock, then saves when asked to; for the
  // page's commands. The load error when the data cannot be read.
  // The save's own result goes to *saved when given; otherwise it is the result.
  Status with_data(const std::function<bool(BridgeData&)>& fn_returns_save,
                   Status* saved = nullptr);

  // The account whose keys are held, while at least one is.
  std::optional<std::string> key_holder();

  NoticeBroadcast& notices() { return notices_; }
  ExtBridgeNotifier& notifier() { return *notifier_; }

  // The prompts that wait for the user, one per kind.
  PromptSlot<bool>& pair_slot() { return pair_slot_; }
  PromptSlot<SigninAnswer>& signin_slot() { return signin_slot_; }
  const PromptTimes& prompt_times() const { return times_; }
  void set_prompt_times(PromptTimes times) { times_ = times; }

 private:
  // Both with data_mutex_ held.
  Status load_locked();
  Status save_locked();

  std::unique_ptr<PairingStore> store_;
  NoticeBroadcast notices_;
  std::shared_ptr<ExtBridgeNotifier> notifier_;
  std::mutex data_mutex_;
  std::optional<BridgeData> data_;
  std::mutex unlocked_mutex_;
  std::optional<std::string> user_id_;
  std::map<std::string, SecureBuffer> keys_;
  PromptSlot<bool> pair_slot_;
  PromptSlot<SigninAnswer> signin_slot_;
  PromptTimes times_;
};

}  // namespace morvalen::bridge

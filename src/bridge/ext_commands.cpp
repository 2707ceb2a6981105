/*
 * Carries out the user's bridge commands: it checks their arguments, then acts on ExtBridgeState.
 * Changes to the switches go through with_data, and only after a successful save are prompts
 * settled and listeners told. Key texts are decoded and checked before they reach the state.
 */
#include "bridge/ext_commands.hpp"

#include "common/base64.hpp"
#include "common/utf8.hpp"

namespace morvalen::bridge {
namespace {

constexpr Status kInvalid = to_status(ErrorCode::invalid_input);

}  // namespace

// Accepts 1 to 128 ASCII letters, digits, hyphens and underscores; the ranges are written out so
// the locale plays no part.
bool valid_user_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A loose check, not full address syntax: 3 to 254 bytes with an @ somewhere, so "a@b" passes.
// Broken UTF-8, white space and control characters are refused.
bool valid_email(std::string_view text) {
  if (text.size() < 3 || text.size() > 254 || text.find('@') == std::string_view::npos) {
    return false;
  }
  // next_utf8 moves pos forward, so the loop has no step of its own.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = next_utf8(text, pos);
    // 0x21 is the first character after the space; 0x7F to 0x9F are DEL and the C1 controls.
    if (!cp || *cp < 0x21 || (*cp >= 0x7F && *cp <= 0x9F) || is_white_space_above_controls(*cp)) {
      return false;
    }
  }
  return true;
}

bool answer_pair(ExtBridgeState& state, std::uint64_t request_id, bool allow) {
  return state.pair_slot().answer(request_id, allow);
}

bool answer_signin(ExtBridgeState& state, std::uint64_t request_id, SigninAnswer answer) {
  return state.signin_slot().answer(request_id, std::move(answer));
}

// Without a grant there is always an answer: denied for the code "denied", failed for any other
// code or none. nullopt means that a grant was given but one of its fields is invalid.
std::optional<SigninAnswer> signin_answer_from(const std::optional<SigninGrantIn>& grant,
                                               const std::optional<std::string>& code) {
  if (!grant) {
    return SigninAnswer{code && *code == "denied" ? SigninAnswer::Kind::denied
                                                  : SigninAnswer::Kind::failed,
                        std::nullopt};
  }
  auto key = decode_space_key(grant->wrap_key);
  if (!key || grant->grant_id.size() > 64 || !valid_user_id(grant->user_id) ||
      !valid_email(grant->email)) {
    return std::nullopt;  // a decoded key wipes itself
  }
  return SigninAnswer{SigninAnswer::Kind::grant,
                      SigninGrant{grant->grant_id, grant->user_id, grant->email, std::move(*key)}};
}

std::optional<SecureBuffer> decode_space_key(std::string_view text) {
  auto key = base64_decode_secret(text, Base64Form::standard);
  // The length is checked after decoding: 32 bytes correspond to 44 base64 characters with
  // padding.
  if (!key || key->size() != kSpaceKeyBytes) return std::nullopt;  // a refused key wipes itself
  return key;
}

// Builds the list from chosen fields only, so key texts, sealed blobs and user ids stay out of it.
nlohmann::ordered_json pairings_view(ExtBridgeState& state) {
  // Read before with_data, so the two mutexes of the state are never held together.
  const auto account = state.key_holder();
  nlohmann::ordered_json out;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  bool enabled = false, signin = false;
  const Status status = state.with_data([&](BridgeData& data) {
    enabled = data.enabled;
    signin = data.signin_enabled;
    for (const auto& p : data.pairings) {
      nlohmann::ordered_json entry;
      entry["id"] = p.id;
      entry["browser"] = p.browser;
      entry["createdAt"] = p.created_at;
      entry["lastUsedAt"] = p.last_used_at ? nlohmann::ordered_json(*p.last_used_at) : nullptr;
      auto spaces = nlohmann::ordered_json::array();
      for (const auto& [space, blob] : p.sealed) spaces.push_back(space);
      entry["spaces"] = std::move(spaces);
      entry["sameAccount"] = account.has_value() && *account == p.user_id;
      list.push_back(std::move(entry));
    }
    // Nothing was changed, so no save is asked for.
    return false;
  });
  // If the load failed, both switches read false and the list is empty, with "available" telling
  // this apart from real settings.
  const bool available = status == kStatusOk;
  out["available"] = available;
  out["enabled"] = available && enabled;
  out["signinEnabled"] = available && signin;
  out["pairings"] = available ? std::move(list) : nlohmann::ordered_json::array();
  return out;
}

// Switching off also deletes every pairing; switching on again doesn't bring them back.
Status set_unlock_enabled(ExtBridgeState& state, bool enabled) {
  std::vector<std::string> removed;
  Status saved = kStatusOk;
  const Status loaded = state.with_data(
      [&](BridgeData& data) {
        data.enabled = enabled;
        if (!enabled) {
          // The ids are collected before the clear, because the notices below need them after the
          // save.
          for (const auto& p : data.pairings) removed.push_back(p.id);
          data.pairings.clear();
        }
        return true;
      },
      &saved);
  if (loaded != kStatusOk) return loaded;
  if (saved != kStatusOk) return saved;
  for (const auto& id : removed) state.notices().send({{"t", "revoked"}, {"pairingId", id}});
  if (!enabled) state.pair_slot().answer(std::nullopt, false);
  state.notifier().pairings_changed();
  return kStatusOk;
}

// Unlike set_unlock_enabled, this keeps the pairings and settles only a waiting sign-in prompt.
Status set_signin_enabled(ExtBridgeState& state, bool enabled) {
  Status saved = kStatusOk;
  const Status loaded = state.with_data(
      [&](BridgeData& data) {
        data.signin_enabled = enabled;
        return true;
      },
      &saved);
  if (loaded != kStatusOk) return loaded;
  if (saved != kStatusOk) return saved;
  if (!enabled) {
    // The page's dialog for the waiting prompt closes with it.
    auto& slot = state.signin_slot();
    std::optional<std::uint64_t> waiting;
    {
      // The id is copied out under the slot's mutex, which is released before answer() is called.
      std::lock_guard lock(slot.mutex);
      if (slot.pending) waiting = slot.pending->id;
    }
    // The dialog is cancelled only if answer() accepts this id.
    if (waiting && slot.answer(*waiting, SigninAnswer{})) state.notifier().signin_cancel(*waiting);
  }
  state.notifier().pairings_changed();
  return kStatusOk;
}

// All arguments are checked before the state is touched, so a bad one leaves the held keys as they
// were. A key left out is dropped by set_unlocked_keys.
Status unlock_keys_from_args(ExtBridgeState& state, const std::optional<std::string>& user_id,
                             const std::optional<SecretString>& codes,
                             const std::optional<SecretString>& passwords) {
  if (user_id && !valid_user_id(*user_id)) return kInvalid;
  std::optional<SecureBuffer> codes_key, passwords_key;
  if (codes && !(codes_key = decode_space_key(*codes))) return kInvalid;
  if (passwords && !(passwords_key = decode_space_key(*passwords))) return kInvalid;
  // Keys need an owner, but a call with neither user nor keys is valid and clears everything.
  if (!user_id && (codes_key || passwords_key)) return kInvalid;
  state.set_unlocked_keys(user_id, std::move(codes_key), std::move(passwords_key));
  return kStatusOk;
}

}  // namespace morvalen::bridge

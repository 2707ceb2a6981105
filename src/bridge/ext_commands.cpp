#include "bridge/ext_commands.hpp"

#include "common/base64.hpp"

namespace morvalen::bridge {
namespace {

constexpr Status kInvalid = to_status(ErrorCode::invalid_input);

}  // namespace

bool valid_user_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<SecureBuffer> decode_space_key(std::string_view text) {
  auto key = base64_decode_secret(text, Base64Form::standard);
  if (!key || key->size() != kSpaceKeyBytes) return std::nullopt;  // a refused key wipes itself
  return key;
}

nlohmann::json pairings_view(ExtBridgeState& state) {
  const auto account = state.key_holder();
  nlohmann::json out;
  nlohmann::json list = nlohmann::json::array();
  bool enabled = false, signin = false;
  const Status status = state.with_data([&](BridgeData& data) {
    enabled = data.enabled;
    signin = data.signin_enabled;
    for (const auto& p : data.pairings) {
      nlohmann::json entry;
      entry["id"] = p.id;
      entry["browser"] = p.browser;
      entry["createdAt"] = p.created_at;
      entry["lastUsedAt"] = p.last_used_at ? nlohmann::json(*p.last_used_at) : nullptr;
      auto spaces = nlohmann::json::array();
      for (const auto& [space, blob] : p.sealed) spaces.push_back(space);
      entry["spaces"] = std::move(spaces);
      entry["sameAccount"] = account.has_value() && *account == p.user_id;
      list.push_back(std::move(entry));
    }
    return false;
  });
  const bool available = status == kStatusOk;
  out["available"] = available;
  out["enabled"] = available && enabled;
  out["signinEnabled"] = available && signin;
  out["pairings"] = available ? std::move(list) : nlohmann::json::array();
  return out;
}

Status set_unlock_enabled(ExtBridgeState& state, bool enabled) {
  std::vector<std::string> removed;
  Status saved = kStatusOk;
  const Status loaded = state.with_data(
      [&](BridgeData& data) {
        data.enabled = enabled;
        if (!enabled) {
          for (const auto& p : data.pairings) removed.push_back(p.id);
          data.pairings.clear();
        }
        return true;
      },
      &saved);
  if (loaded != kStatusOk) return loaded;
  if (saved != kStatusOk) return saved;
  for (const auto& id : removed) state.notices().send({{"t", "revoked"}, {"pairingId", id}});
  // A pairing prompt still waiting is refused here once the prompts exist.
  state.notifier().pairings_changed();
  return kStatusOk;
}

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
  state.notifier().pairings_changed();
  return kStatusOk;
}

Status unlock_keys_from_args(ExtBridgeState& state, const std::optional<std::string>& user_id,
                             const std::optional<std::string>& codes,
                             const std::optional<std::string>& passwords) {
  if (user_id && !valid_user_id(*user_id)) return kInvalid;
  std::optional<SecureBuffer> codes_key, passwords_key;
  if (codes && !(codes_key = decode_space_key(*codes))) return kInvalid;
  if (passwords && !(passwords_key = decode_space_key(*passwords))) return kInvalid;
  if (!user_id && (codes_key || passwords_key)) return kInvalid;
  state.set_unlocked_keys(user_id, std::move(codes_key), std::move(passwords_key));
  return kStatusOk;
}

}  // namespace morvalen::bridge

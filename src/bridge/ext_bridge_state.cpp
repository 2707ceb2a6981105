/*
 * Keeps the bridge's two kinds of state: the stored pairings and switches, and the space keys held
 * in memory while unlocked. The record is read on first use, changed in memory and written back
 * whole through serialize_bridge_data. data_mutex_ guards data_, and unlocked_mutex_ guards
 * user_id_ and keys_; no method here holds both. Notices and notifier calls go out after the mutex
 * is released. Buffers that carry private key text are wiped after use.
 */
#include "bridge/ext_bridge_state.hpp"

#include <sodium.h>

#include <chrono>

#include "bridge/ext_crypto.hpp"
#include "common/base64.hpp"
#include "common/wiping_json.hpp"

namespace morvalen::bridge {
namespace {

// The reader and the parsed tree hold the private scalars: they wipe their texts when
// freed.
using Json = WipingJson;

// Parses with every object's keys checked for repeats.
std::optional<Json> parse_unique_keys(std::span<const std::uint8_t> bytes) {
  return parse_wiping_json<Json>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                 true);
}

// A missing key and a value that is not a string both give false and leave out as it was.
bool read_text(const Json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// One bad field refuses the whole pairing. "lastUsedAt" may be absent or null and "sealed" may be
// absent, but neither may have the wrong type. Unknown keys are ignored.
std::optional<Pairing> read_pairing(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  Pairing p;
  if (!read_text(obj, "id", p.id) || !read_text(obj, "userId", p.user_id) ||
      !read_text(obj, "origin", p.origin) || !read_text(obj, "browser", p.browser) ||
      !read_text(obj, "extPub", p.ext_pub)) {
    return std::nullopt;
  }
  const auto sk = obj.find("desktopSk");
  if (sk == obj.end() || !sk->is_string()) return std::nullopt;
  // Taken by reference, so no plain std::string copy of the private scalar is left behind unwiped.
  p.desktop_sk = SecureBuffer::from_text(sk->get_ref<const SecretString&>());
  const auto created = obj.find("createdAt");
  // A negative number or one with a fraction is not stored as unsigned by the parser, so it is
  // refused here.
  if (created == obj.end() || !created->is_number_unsigned()) return std::nullopt;
  p.created_at = created->get<std::uint64_t>();
  if (const auto used = obj.find("lastUsedAt"); used != obj.end() && !used->is_null()) {
    if (!used->is_number_unsigned()) return std::nullopt;
    p.last_used_at = used->get<std::uint64_t>();
  }
  if (const auto sealed = obj.find("sealed"); sealed != obj.end()) {
    if (!sealed->is_object()) return std::nullopt;
    for (const auto& [space, blob] : sealed->items()) {
      if (!blob.is_string()) return std::nullopt;
      p.sealed[std::string(space)] = blob.get<std::string>();
    }
  }
  return p;
}

// JSON string quoting into a buffer whose capacity the caller reserved.
void quote(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      // Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it is.
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

// The secret is duplicated through its own clone(). A new field has to be added here too, or
// copies will lack it.
Pairing Pairing::clone() const {
  Pairing p;
  p.id = id;
  p.user_id = user_id;
  p.origin = origin;
  p.browser = browser;
  p.ext_pub = ext_pub;
  p.desktop_sk = desktop_sk.clone();
  p.created_at = created_at;
  p.last_used_at = last_used_at;
  p.sealed = sealed;
  return p;
}

std::optional<BridgeData> parse_bridge_data(std::span<const std::uint8_t> bytes) {
  auto value = parse_unique_keys(bytes);
  if (!value) return std::nullopt;
  std::optional<BridgeData> result;
  // A bare return inside the lambda leaves result empty. It is set only after everything has been
  // read, so half-read data is never returned.
  [&] {
    if (!value->is_object()) return;
    BridgeData data;
    // A missing flag keeps its default of true; a flag that is present but not a boolean refuses
    // the record.
    for (const auto& [key, flag] :
         {std::pair{"enabled", &data.enabled}, std::pair{"signinEnabled", &data.signin_enabled}}) {
      if (const auto it = value->find(key); it != value->end()) {
        if (!it->is_boolean()) return;
        *flag = it->get<bool>();
      }
    }
    if (const auto it = value->find("pairings"); it != value->end()) {
      if (!it->is_array()) return;
      for (const auto& entry : *it) {
        auto pairing = read_pairing(entry);
        // One bad entry refuses the full list rather than being skipped.
        if (!pairing) return;
        data.pairings.push_back(std::move(*pairing));
      }
    }
    result = std::move(data);
  }();
  return result;  // the parsed tree wipes its texts, the private scalars too, as it goes
}

SecureBuffer serialize_bridge_data(const BridgeData& data) {
  // Worst case of quoting is six bytes per byte; reserving it means the buffer never
  // moves, so the one wipe below covers every byte written.
  std::size_t estimate = 64;
  for (const auto& p : data.pairings) {
    // The 256 bytes cover a pairing's fixed text: 100 bytes of keys and braces, 12 quotes, two
    // numbers of up to 20 digits and a comma make 153. A longer or additional field must be
    // counted here, or the string could grow and leave an unwiped copy in freed memory.
    estimate += 256 + 6 * (p.id.size() + p.user_id.size() + p.origin.size() + p.browser.size() +
                           p.ext_pub.size() + p.desktop_sk.size());
    // Each blob needs four quotes, a colon and perhaps a comma, six bytes in all, within the 8
    // added here.
    for (const auto& [space, blob] : p.sealed) estimate += 8 + 6 * (space.size() + blob.size());
  }
  std::string out;
  out.reserve(estimate);
  out.append(data.enabled ? "{\"enabled\":true" : "{\"enabled\":false");
  out.append(data.signin_enabled ? ",\"signinEnabled\":true" : ",\"signinEnabled\":false");
  out.append(",\"pairings\":[");
  bool first = true;
  for (const auto& p : data.pairings) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"id\":");
    quote(out, p.id);
    out.append(",\"userId\":");
    quote(out, p.user_id);
    out.append(",\"origin\":");
    quote(out, p.origin);
    out.append(",\"browser\":");
    quote(out, p.browser);
    out.append(",\"extPub\":");
    quote(out, p.ext_pub);
    out.append(",\"desktopSk\":");
    quote(out, p.desktop_sk.text());
    out.append(",\"createdAt\":");
    out.append(std::to_string(p.created_at));
    out.append(",\"lastUsedAt\":");
    out.append(p.last_used_at ? std::to_string(*p.last_used_at) : "null");
    out.append(",\"sealed\":{");
    bool first_blob = true;
    for (const auto& [space, blob] : p.sealed) {  // std::map: ascending keys
      if (!first_blob) out.push_back(',');
      first_blob = false;
      quote(out, space);
      out.push_back(':');
      quote(out, blob);
    }
    out.append("}}");
  }
  out.append("]}");
  SecureBuffer bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  // Has to come after the SecureBuffer is built from this text. The whole capacity is wiped, not
  // just the used length.
  secure_wipe(out.data(), out.capacity());
  return bytes;
}

std::uint64_t now_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ExtBridgeState::ExtBridgeState(std::unique_ptr<PairingStore> store,
                               std::shared_ptr<ExtBridgeNotifier> notifier)
    : store_(std::move(store)), notifier_(std::move(notifier)) {}

// data_ doubles as the cache: once it is set, the store is not read again. Callers hold
// data_mutex_.
Status ExtBridgeState::load_locked() {
  if (data_) return kStatusOk;
  auto loaded = store_->load();
  if (loaded.status != kStatusOk) return loaded.status;  // not cached: tried again next time
  if (!loaded.bytes) {
    // No stored record yet: start from the defaults, with both switches on and no pairings.
    data_.emplace();
    return kStatusOk;
  }
  auto parsed = parse_bridge_data(loaded.bytes->span());
  // A record that doesn't parse is treated like a missing one. The defaults stay cached, and the
  // next save writes them over the stored bytes.
  data_ = parsed ? std::move(*parsed) : BridgeData{};
  return kStatusOk;  // loaded.bytes wipes itself
}

// Dereferences data_ unchecked, so load_locked must have succeeded first under the same lock.
Status ExtBridgeState::save_locked() {
  const SecureBuffer bytes = serialize_bridge_data(*data_);
  return store_->save(bytes.span());
}

ExtBridgeState::Flag ExtBridgeState::enabled() {
  std::lock_guard lock(data_mutex_);
  // The status lets the caller tell a failed read from a switch that is off; value is false in
  // both cases.
  if (const Status s = load_locked(); s != kStatusOk) return {s, false};
  return {kStatusOk, data_->enabled};
}

ExtBridgeState::Flag ExtBridgeState::signin_allowed() {
  std::lock_guard lock(data_mutex_);
  if (const Status s = load_locked(); s != kStatusOk) return {s, false};
  return {kStatusOk, data_->enabled && data_->signin_enabled};
}

// The "codes" key decides here: with only "passwords" held this still reports locked, although
// key_holder names the account.
std::optional<std::string> ExtBridgeState::current_user() {
  std::lock_guard lock(unlocked_mutex_);
  if (!user_id_ || !keys_.contains("codes")) return std::nullopt;
  return user_id_;
}

// The caller gets its own copy of the key, which stays usable if the state is locked meanwhile.
// error has meaning only when key is empty.
ExtBridgeState::SpaceKey ExtBridgeState::space_key(std::string_view user_id,
                                                   std::string_view space) {
  std::lock_guard lock(unlocked_mutex_);
  if (user_id_ && *user_id_ == user_id) {
    const auto it = keys_.find(std::string(space));
    if (it == keys_.end()) return {std::nullopt, KeyError::locked};
    return {it->second.clone(), KeyError::locked};
  }
  // A mismatch is reported only while another account's keys are held. After lock() the user id
  // remains but keys_ is empty, so any account gets locked.
  if (user_id_ && !keys_.empty()) return {std::nullopt, KeyError::user_mismatch};
  return {std::nullopt, KeyError::locked};
}

bool ExtBridgeState::holds_key(std::string_view space) {
  std::lock_guard lock(unlocked_mutex_);
  return keys_.contains(std::string(space));
}

// Both id and origin must match, so an id presented from another origin finds nothing. The result
// is a clone because data_ may change once the lock is released. A failed load also looks like no
// match.
std::optional<Pairing> ExtBridgeState::find_pairing(std::string_view id, std::string_view origin) {
  std::lock_guard lock(data_mutex_);
  if (load_locked() != kStatusOk) return std::nullopt;
  for (const auto& p : data_->pairings) {
    if (p.id == id && p.origin == origin) return p.clone();
  }
  return std::nullopt;
}

// Makes a fresh desktop key and stores its pairing, replacing an earlier one for the same origin
// and user. Success is shown by result.pairing being set. Failures of the key, load or save keep
// the default error, unsupported; only a full list gives busy.
ExtBridgeState::NewPairing ExtBridgeState::create_pairing(std::string_view origin,
                                                          std::string_view user_id,
                                                          std::string_view ext_pub,
                                                          std::string_view browser) {
  NewPairing result;
  auto key = new_desktop_key();
  std::array<std::uint8_t, 16> id{};
  if (!key) return result;
  randombytes_buf(id.data(), id.size());
  Pairing p;
  p.id = base64_encode(id, Base64Form::url_nofill);
  p.user_id = std::string(user_id);
  p.origin = std::string(origin);
  p.browser = std::string(browser);
  p.ext_pub = std::string(ext_pub);
  {
    std::string sk = base64_encode(key->scalar.span(), Base64Form::url_nofill);
    p.desktop_sk = SecureBuffer::from_text(sk);
    // A std::string doesn't clear its memory when freed, so the scalar's text is wiped by hand.
    secure_wipe(sk.data(), sk.size());
  }
  p.created_at = now_unix_ms();
  bool full = false;
  {
    std::lock_guard lock(data_mutex_);
    if (load_locked() != kStatusOk) return result;
    // Removing the old pairing before the size check lets a browser pair again at the limit: 16
    // drops to 15, and the new one fits.
    std::erase_if(data_->pairings,
                  [&](const Pairing& q) { return q.origin == origin && q.user_id == user_id; });
    if (data_->pairings.size() < kMaxPairings) {
      data_->pairings.push_back(p.clone());
    } else {
      full = true;
    }
    if (save_locked() != kStatusOk) return result;
  }
  if (full) {
    result.error = PairingError::busy;
    return result;
  }
  // Called without data_mutex_, so a listener can read the pairings back without deadlock.
  notifier_->pairings_changed();
  result.desktop_pub = spki_b64url(key->pub);
  result.pairing = std::move(p);
  return result;
}

// Best effort: neither a failed load nor a failed save is reported, as only the last-used time is
// at stake.
void ExtBridgeState::touch_pairing(std::string_view id) {
  std::lock_guard lock(data_mutex_);
  if (load_locked() != kStatusOk) return;
  for (auto& p : data_->pairings) {
    if (p.id == id) p.last_used_at = now_unix_ms();
  }
  (void)save_locked();
}

// Replaces any blob already held for that space and counts as a use of the pairing. An id that
// matches nothing changes no pairing, and the result is still that of the save.
Status ExtBridgeState::store_enrolled_blob(std::string_view id, std::string_view space,
                                           std::span<const std::uint8_t> blob) {
  std::lock_guard lock(data_mutex_);
  if (const Status s = load_locked(); s != kStatusOk) return s;
  for (auto& p : data_->pairings) {
    if (p.id != id) continue;
    p.sealed[std::string(space)] = base64_encode(blob, Base64Form::standard);
    p.last_used_at = now_unix_ms();
  }
  return save_locked();
}

// Drops the sealed blobs of the stale spaces. The last-used time moves only when keys were really
// returned, so a failed unlock doesn't count as use.
void ExtBridgeState::record_unlock(std::string_view id, const std::vector<std::string>& stale,
                                   bool keys_returned) {
  std::lock_guard lock(data_mutex_);
  if (load_locked() != kStatusOk) return;
  for (auto& p : data_->pairings) {
    if (p.id != id) continue;
    for (const auto& space : stale) p.sealed.erase(space);
    if (keys_returned) p.last_used_at = now_unix_ms();
  }
  (void)save_locked();
}

Status ExtBridgeState::revoke_pairing(std::string_view id) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(data_mutex_);
    if (const Status s = load_locked(); s != kStatusOk) return s;
    removed = std::erase_if(data_->pairings, [&](const Pairing& p) { return p.id == id; });
    // Saved before anyone is told: if the save fails, no revoked notice goes out.
    if (const Status s = save_locked(); s != kStatusOk) return s;
  }
  // An unknown id still returns ok, but sends nothing.
  if (removed > 0) {
    notices_.send(nlohmann::json{{"t", "revoked"}, {"pairingId", std::string(id)}});
    notifier_->pairings_changed();
  }
  return kStatusOk;
}

// Replaces the whole set of held keys: a key not given is dropped. Spaces whose old key is gone
// for its user are announced as locked. If A holds both keys, a call for A with only codes lists
// passwords; the same call for B lists both, since A's codes key was replaced by another
// account's.
void ExtBridgeState::set_unlocked_keys(std::optional<std::string> user_id,
                                       std::optional<SecureBuffer> codes,
                                       std::optional<SecureBuffer> passwords) {
  std::vector<std::string> listed;
  {
    std::lock_guard lock(unlocked_mutex_);
    // Has to be compared before user_id_ is overwritten below.
    const bool same_user = user_id_ == user_id;
    for (auto [space, key] : {std::pair{"codes", &codes}, std::pair{"passwords", &passwords}}) {
      const auto held = keys_.find(space);
      if (*key) {
        if (!same_user && held != keys_.end()) listed.emplace_back(space);
        keys_.insert_or_assign(space, std::move(**key));  // the old key wipes itself
      } else if (held != keys_.end()) {
        listed.emplace_back(space);
        keys_.erase(held);
      }
    }
    user_id_ = std::move(user_id);
  }
  if (!listed.empty()) notices_.send(nlohmann::json{{"t", "locked"}, {"spaces", listed}});
}

// Drops both keys but keeps the user id. The id is copied in its own scope because
// set_unlocked_keys takes the same mutex, which is not recursive.
void ExtBridgeState::lock() {
  std::optional<std::string> user;
  {
    std::lock_guard lock(unlocked_mutex_);
    user = user_id_;
  }
  set_unlocked_keys(std::move(user), std::nullopt, std::nullopt);
}

// fn runs with data_mutex_ held, so it must not call methods of this class that take it. When fn
// returns false nothing is saved and *saved is left untouched.
Status ExtBridgeState::with_data(const std::function<bool(BridgeData&)>& fn_returns_save,
                                 Status* saved) {
  std::lock_guard lock(data_mutex_);
  if (const Status s = load_locked(); s != kStatusOk) return s;
  if (!fn_returns_save(*data_)) return kStatusOk;
  const Status s = save_locked();
  if (saved == nullptr) return s;
  *saved = s;
  return kStatusOk;
}

// Any held key is enough here, unlike current_user, which needs the "codes" key.
std::optional<std::string> ExtBridgeState::key_holder() {
  std::lock_guard lock(unlocked_mutex_);
  if (keys_.empty()) return std::nullopt;
  return user_id_;
}

}  // namespace morvalen::bridge

/*
 * Answers the extension's messages on one connection: the first must be a hello with an allowed
 * origin, and later ones are requests with an id. A status reply hands out a random challenge, and
 * each signed request uses it up before its signature is checked against the stored pairing.
 * Enroll creates a secret, keeps it sealed under a space key and gives it to the extension
 * wrapped; unlock opens the sealed copy and wraps it again. Handlers return an Outcome, which
 * finish_request turns into the reply while counting bad signatures. Requests that ask the user
 * are handed back to the caller undone.
 */
#include "bridge/ext_protocol.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "bridge/ext_crypto.hpp"
#include "bridge/extension_ids.hpp"
#include "common/base64.hpp"
#include "deployment.hpp"
#include "secrets/sealed_blob.hpp"

namespace morvalen::bridge {
namespace {

// Counted per connection: four bad signatures get plain error replies, and the fifth reply is
// followed by a close.
constexpr std::uint8_t kMaxBadSignatures = 5;

bool is_space(std::string_view s) { return s == "codes" || s == "passwords"; }

// Binds a sealed secret to its place: pairing "p1", space "codes" and user "u1" give the label
// followed by "p1/codes/u1". Enroll and unlock must build the same text; after a change here,
// blobs sealed earlier no longer open and are reported as stale.
std::string enroll_aad(std::string_view pairing_id, std::string_view space,
                       std::string_view user_id) {
  std::string aad(kEnrollAadLabel);
  aad.append(pairing_id).append("/").append(space).append("/").append(user_id);
  return aad;
}

// Only a view, so the string must outlive its use; the callers keep the text in a local variable.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}


struct Verified {
  std::string nonce;
  Pairing pairing;
};

// The common opening of the signed requests: takes the challenge, checks the
// pairing of this origin and the extension's signature over kind; nonce, id, extras.
std::variant<Verified, std::string_view> verify_signed_request(
    ExtBridgeState& state, BridgeConnection& connection, const std::string& origin,
    const Json& request, std::string_view kind, std::vector<std::string_view> extras) {
  // Spent even if a later check fails, so one challenge cannot be tried against several
  // signatures.
  auto taken = take_nonce(connection);
  if (!taken) return std::string_view("bad_nonce");
  std::string nonce = std::move(*taken);
  const auto pairing_id = read_b64url_field(request, "pairingId", 32);
  const auto sig = read_b64url_field(request, "sig", kSignatureBytes);
  if (!pairing_id || !sig) return std::string_view("bad_request");
  const auto enabled = state.enabled();
  if (enabled.status != kStatusOk || !enabled.value) return std::string_view("disabled");
  // Looked up together with the origin, so an id that belongs to another extension is answered as
  // unknown_pairing.
  auto pairing = state.find_pairing(*pairing_id, origin);
  if (!pairing) return std::string_view("unknown_pairing");
  // These are views into nonce, pairing_id and the caller's strings, so nonce may be moved out
  // only after the signature check.
  std::vector<std::string_view> fields{nonce, *pairing_id};
  fields.insert(fields.end(), extras.begin(), extras.end());
  if (!verify_ext_signature(pairing->ext_pub, signed_message(kind, fields), *sig)) {
    return std::string_view("bad_signature");
  }
  return Verified{std::move(nonce), std::move(*pairing)};
}

}  // namespace

std::string_view key_error_code(KeyError e) {
  return e == KeyError::user_mismatch ? "user_mismatch" : "locked";
}

std::string_view pairing_error_code(PairingError e) {
  return e == PairingError::busy ? "busy" : "unsupported";
}

// The result points into the message and must not outlive it. An empty type matches no request, so
// it ends as bad_request, or as a close before the hello.
std::string_view type_of(const Json& message) {
  if (!message.is_object()) return {};
  const auto it = message.find("t");
  if (it == message.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::optional<std::string> take_nonce(BridgeConnection& connection) {
  std::optional<std::string> nonce = std::move(connection.nonce);
  // Moving from an optional leaves it engaged with a moved-from string; without the reset the next
  // request would still find a challenge here.
  connection.nonce.reset();
  return nonce;
}

std::vector<std::string> allowed_origins() {
  std::vector<std::string> origins{deployment::kFirefoxExtensionId};
  for (const auto& id : chromium_extension_ids()) origins.push_back("chrome-extension://" + id + "/");
  return origins;
}

std::optional<std::string> read_text_field(const Json& request, std::string_view key,
                                           std::size_t max) {
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  // The limit counts bytes, not characters, so a letter that takes two bytes in UTF-8 counts
  // twice.
  if (text.empty() || text.size() > max || text.find('\n') != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> decode_b64url(std::string_view text, std::size_t max) {
  // A rough limit on the text before any decoding; the exact one follows on the bytes. For max 32
  // it lets 46 characters through, though 32 bytes need only 43; a text of 44 characters decodes
  // to 33 bytes and is refused below.
  if (text.empty() || text.size() > 4 * max / 3 + 4) return std::nullopt;
  auto bytes = base64_decode(text, Base64Form::url_nofill);
  if (!bytes || bytes->size() > max) return std::nullopt;
  return bytes;
}

// Decodes only to check, then returns the text itself, because the signed messages and the stored
// pairings are compared in text form.
std::optional<std::string> read_b64url_field(const Json& request, std::string_view key,
                                             std::size_t max) {
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (!decode_b64url(text, max)) return std::nullopt;
  return text;
}

// Needs no signature and starts the exchange: the new challenge replaces a pending one, so a
// request signed over the earlier nonce fails afterwards.
Outcome handle_status(ExtBridgeState& state, BridgeConnection& connection,
                      const std::string& origin, const Json& request) {
  std::array<std::uint8_t, 32> challenge{};
  randombytes_buf(challenge.data(), challenge.size());
  connection.nonce = base64_encode(challenge, Base64Form::url_nofill);
  const auto enabled = state.enabled();
  const auto signin = state.signin_allowed();
  // Three values: null when no id was sent as a string, false when this origin has no such
  // pairing, true when it has.
  Json paired = nullptr;
  if (const auto it = request.find("pairingId"); it != request.end() && it->is_string()) {
    paired = state.find_pairing(it->get_ref<const std::string&>(), origin).has_value();
  }
  return Outcome::ok(
      {{"t", "status"},
       {"enabled", enabled.status == kStatusOk && enabled.value},
       {"signin", signin.status == kStatusOk && signin.value},
       {"paired", paired},
       {"unlocked",
        {{"codes", state.holds_key("codes")}, {"passwords", state.holds_key("passwords")}}},
       {"nonce", *connection.nonce}});
}

// Makes a new random secret for one space and splits it two ways: sealed under the space key for
// the desktop's store, and wrapped under the ephemeral key for the extension. Later unlocks return
// this same secret.
Outcome handle_enroll(ExtBridgeState& state, BridgeConnection& connection,
                      const std::string& origin, const Json& request) {
  const auto space = read_text_field(request, "space", 16);
  const auto eph_pub = read_b64url_field(request, "ephPub", kPointBytes);
  // Checked before verify_signed_request, so a malformed request ends here without using up the
  // challenge.
  if (!space || !is_space(*space) || !eph_pub) return Outcome::error("bad_request");
  auto verified =
      verify_signed_request(state, connection, origin, request, "enroll", {*space, *eph_pub});
  if (const auto* code = std::get_if<std::string_view>(&verified)) return Outcome::error(*code);
  auto& [nonce, pairing] = std::get<Verified>(verified);

  auto space_key = state.space_key(pairing.user_id, *space);
  // SealKey reads kSealedKeyBytes from the pointer, so the size must be checked before it is
  // built.
  if (!space_key.key || space_key.key->size() != kSealedKeyBytes) {
    return Outcome::error(key_error_code(space_key.error));
  }
  SecureBuffer secret(32);
  randombytes_buf(secret.data(), secret.size());
  const std::string aad = enroll_aad(pairing.id, *space, pairing.user_id);
  const auto blob =
      seal(SealKey(space_key.key->data(), kSealedKeyBytes), secret.span(), bytes_of(aad));
  if (!blob) return Outcome::error("unsupported");
  const auto desktop = desktop_key_from_text(pairing.desktop_sk.text());
  if (!desktop) return Outcome::error("unsupported");
  // Wrapped before anything is stored, so an unusable ephPub fails here and leaves an earlier
  // enrolment of this space in place.
  const auto wrapped = wrap_key(*desktop, nonce, pairing.id, *space, *eph_pub, secret.span());
  if (!wrapped) return Outcome::error("bad_request");
  if (state.store_enrolled_blob(pairing.id, *space, *blob) != kStatusOk) {
    return Outcome::error("unsupported");
  }
  state.notifier().pairings_changed();
  return Outcome::ok({{"t", "key"}, {"key", wrapped_key_json(*wrapped)}});
}

// Handles each space by itself: one that cannot be opened is listed under unavailable with its
// reason while the other is still delivered, so an ok reply may carry no keys at all.
Outcome handle_unlock(ExtBridgeState& state, BridgeConnection& connection,
                      const std::string& origin, const Json& request) {
  std::vector<std::string> spaces;
  const auto list = request.find("spaces");
  if (list == request.end() || !list->is_array() || list->empty() || list->size() > 2) {
    return Outcome::error("bad_request");
  }
  for (const auto& s : *list) {
    // A repeated space is refused, so ["codes","codes"] is a bad_request. With two known names,
    // the size limit above leaves room for each of them once.
    if (!s.is_string() || !is_space(s.get_ref<const std::string&>()) ||
        std::find(spaces.begin(), spaces.end(), s.get<std::string>()) != spaces.end()) {
      return Outcome::error("bad_request");
    }
    spaces.push_back(s.get<std::string>());
  }
  const auto eph_pub = read_b64url_field(request, "ephPub", kPointBytes);
  if (!eph_pub) return Outcome::error("bad_request");
  // Joined in the order sent, since the extension signed that order: ["passwords","codes"] is
  // checked as "passwords,codes".
  std::string joined = spaces[0];
  if (spaces.size() == 2) joined += "," + spaces[1];
  auto verified =
      verify_signed_request(state, connection, origin, request, "unlock", {joined, *eph_pub});
  if (const auto* code = std::get_if<std::string_view>(&verified)) return Outcome::error(*code);
  auto& [nonce, pairing] = std::get<Verified>(verified);

  const auto desktop = desktop_key_from_text(pairing.desktop_sk.text());
  if (!desktop) return Outcome::error("unsupported");
  std::vector<WrappedKey> keys;
  Json unavailable = Json::array();
  std::vector<std::string> stale;
  for (const auto& space : spaces) {
    auto space_key = state.space_key(pairing.user_id, space);
    if (!space_key.key || space_key.key->size() != kSealedKeyBytes) {
      unavailable.push_back({{"space", space}, {"reason", key_error_code(space_key.error)}});
      continue;
    }
    // A missing entry and one that is not valid base64 are both reported as not_enrolled. The
    // stored blob uses the standard alphabet, unlike the url form in the messages.
    const auto entry = pairing.sealed.find(space);
    const auto blob = entry == pairing.sealed.end()
                          ? std::nullopt
                          : base64_decode(entry->second, Base64Form::standard);
    if (!blob) {
      unavailable.push_back({{"space", space}, {"reason", "not_enrolled"}});
      continue;
    }
    const std::string aad = enroll_aad(pairing.id, space, pairing.user_id);
    // Fails when the space key is no longer the one used at enrolment or the bound text differs.
    // The space is then reported as stale and passed to record_unlock below.
    const auto secret =
        open_sealed(SealKey(space_key.key->data(), kSealedKeyBytes), *blob, bytes_of(aad));
    if (!secret) {
      unavailable.push_back({{"space", space}, {"reason", "stale"}});
      stale.push_back(space);
      continue;
    }
    auto wrapped = wrap_key(*desktop, nonce, pairing.id, space, *eph_pub, secret->span());
    // Both spaces share the same ephPub, so a failure here ends the whole request, before
    // record_unlock is reached.
    if (!wrapped) return Outcome::error("bad_request");
    keys.push_back(std::move(*wrapped));
  }
  // Called only if there is something to record. With codes stale and passwords locked it gets the
  // list ["codes"] and false; with both locked it is not called.
  if (!keys.empty() || !stale.empty()) state.record_unlock(pairing.id, stale, !keys.empty());
  return Outcome::ok(
      {{"t", "keys"}, {"keys", wrapped_keys_json(keys)}, {"unavailable", unavailable}});
}

// With no extra fields, the signature covers just the kind, the nonce and the pairing id.
Outcome handle_revoke(ExtBridgeState& state, BridgeConnection& connection,
                      const std::string& origin, const Json& request) {
  auto verified = verify_signed_request(state, connection, origin, request, "revoke", {});
  if (const auto* code = std::get_if<std::string_view>(&verified)) return Outcome::error(*code);
  const auto& pairing = std::get<Verified>(verified).pairing;
  if (state.revoke_pairing(pairing.id) != kStatusOk) return Outcome::error("unsupported");
  return Outcome::ok({{"t", "revoked"}});
}

BridgeResult finish_request(BridgeConnection& connection, std::uint64_t id, Outcome outcome) {
  if (outcome.reply) {
    Json body = std::move(*outcome.reply);
    body["id"] = id;
    body["ok"] = true;
    return {BridgeResult::Kind::reply, std::move(body)};
  }
  Json body{{"id", id}, {"ok", false}, {"code", outcome.code}};
  if (outcome.code == "bad_signature") {
    // Stops at 255 because the counter is eight bits wide and would wrap to 0, which would put it
    // below the limit again.
    if (connection.bad_signatures < 255) ++connection.bad_signatures;
    if (connection.bad_signatures >= kMaxBadSignatures) {
      return {BridgeResult::Kind::reply_then_close, std::move(body)};
    }
  }
  return {BridgeResult::Kind::reply, std::move(body)};
}

// Works in two stages: until an origin is set, anything but a valid hello closes the connection;
// after that a message needs a usable id and is passed on by its type. For pair and signin the
// empty result means that origin and id have passed but nothing has been done yet.
std::optional<BridgeResult> handle_bridge_message_now(ExtBridgeState& state,
                                                      BridgeConnection& connection,
                                                      const Json& message) {
  const std::string_view type = type_of(message);
  if (!connection.origin) {
    if (type == "host") {
      const auto origin = message.find("origin");
      if (origin != message.end() && origin->is_string()) {
        const auto allowed = allowed_origins();
        const auto& text = origin->get_ref<const std::string&>();
        if (std::find(allowed.begin(), allowed.end(), text) != allowed.end()) {
          // Set once: a second hello no longer reaches this branch and is answered with
          // bad_request.
          connection.origin = text;
          return BridgeResult{BridgeResult::Kind::no_reply, {}};
        }
      }
    }
    return BridgeResult{BridgeResult::Kind::close, {}};
  }
  std::optional<std::uint64_t> id;
  if (message.is_object()) {
    const auto it = message.find("id");
    // Negative numbers and fractions are refused, as is anything above 2^53 - 1, the largest
    // integer up to which JavaScript numbers stay exact.
    if (it != message.end() && it->is_number_unsigned() &&
        it->get<std::uint64_t>() <= kMaxRequestId) {
      id = it->get<std::uint64_t>();
    }
  }
  // With no usable id to echo, this reply is built here and carries none, so the extension cannot
  // match it to a request.
  if (!id) return BridgeResult{BridgeResult::Kind::reply, {{"ok", false}, {"code", "bad_request"}}};
  const std::string& origin = *connection.origin;
  if (type == "pair" || type == "signin") return std::nullopt;
  // Stays in place for a type that none of the branches below knows.
  Outcome outcome = Outcome::error("bad_request");
  if (type == "status") {
    outcome = handle_status(state, connection, origin, message);
  } else if (type == "enroll") {
    outcome = handle_enroll(state, connection, origin, message);
  } else if (type == "unlock") {
    outcome = handle_unlock(state, connection, origin, message);
  } else if (type == "revoke") {
    outcome = handle_revoke(state, connection, origin, message);
  }
  return finish_request(connection, *id, std::move(outcome));
}

}  // namespace morvalen::bridge

/*
 * Checks the form of approval messages and manages the Hello key that signs them. Opening,
 * creating, signing and deleting share one key name, and each looks the key up afresh, so no
 * handle is kept between calls. Only hello_presence_ensure creates a key; signing without one
 * reports not_found. hello_presence_sign takes its bytes as given and does not call
 * parse_approval_message.
 */
#include "secrets/presence_key.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "secrets/biometric_log.hpp"

namespace morvalen {
namespace {

constexpr RetrievalLabels kOpenLabels{"presence-key-open", "presence-key-open-status",
                                      "presence-key-open-credential"};
constexpr RetrievalLabels kCreateLabels{"presence-key-create", "presence-key-create-status",
                                        "presence-key-create-credential"};
constexpr std::size_t kFieldCount = 6;

// The sizes are compared first because std::equal takes the length from field alone and would read
// past a shorter text.
bool field_is(std::span<const std::uint8_t> field, std::string_view text) {
  return field.size() == text.size() &&
         std::equal(field.begin(), field.end(), text.begin(),
                    [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

}  // namespace

std::optional<std::vector<std::uint8_t>> parse_approval_message(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.empty() || text.size() > kPresenceMessageMaxChars) return std::nullopt;
  auto bytes = base64_decode(text, Base64Form::url_nofill);
  // The character limit does not imply the byte limit: 2732 characters can decode to 2049 bytes,
  // one too many.
  if (!bytes || bytes->empty() || bytes->size() > kPresenceMessageMaxBytes) return std::nullopt;

  // The spans in fields point into bytes, which must stay unchanged until the checks below are
  // done.
  const std::span<const std::uint8_t> all(*bytes);
  std::vector<std::span<const std::uint8_t>> fields;
  std::size_t at = 0;
  while (at < all.size()) {
    if (all.size() - at < 2) return std::nullopt;  // a lone byte left over
    // The length is big-endian: the prefix bytes 1 and 2 mean 1 * 256 + 2 = 258.
    const std::size_t length = (std::size_t{all[at]} << 8) | all[at + 1];
    at += 2;
    // Compared with what is left, not as at + length, so subspan stays in range; a length equal to
    // the rest is accepted and ends the loop.
    if (length > all.size() - at) return std::nullopt;
    fields.push_back(all.subspan(at, length));
    at += length;
  }
  if (fields.size() != kFieldCount) return std::nullopt;
  for (const auto& field : fields) {
    if (field.empty()) return std::nullopt;
  }
  if (!field_is(fields[0], kPresenceMessageLabel)) return std::nullopt;
  if (!field_is(fields[3], "approve-unlock") && !field_is(fields[3], "approve-signin")) {
    return std::nullopt;
  }
  // The whole decoded message is returned, length prefixes included, not the separate fields.
  return bytes;
}

bool hello_presence_supported(platform::Hello& hello) {
  const auto support = hello.is_supported();
  if (support.failure) {
    log_hresult("presence-key-available", *support.failure);
    return false;
  }
  return support.supported;
}

RetrievedKey hello_presence_open(platform::Hello& hello) {
  return take_retrieval(hello.open(kPresenceKeyName), kOpenLabels, /*absent_ok=*/true);
}

bool hello_presence_available(platform::Hello& hello) { return hello_presence_supported(hello); }

PresencePublicKey hello_presence_ensure(const std::shared_ptr<platform::Hello>& hello) {
  if (!hello_presence_supported(*hello)) return {to_status(ErrorCode::unsupported), {}};
  auto key = hello_presence_open(*hello);
  if (key.status != kStatusOk) return {key.status, {}};
  // Reached only when the open succeeded and found no key. A failed open has returned above, so an
  // error does not lead to a new key.
  if (!key.key) {
    platform::Hello::Retrieval created;
    {
      // The block ends the dialog focus once the request returns, before the result is handled.
      DialogFocus focus(hello);
      created = hello->request_create(kPresenceKeyName);
    }
    key = take_retrieval(created, kCreateLabels);
    if (key.status != kStatusOk) return {key.status, {}};
  }
  auto public_key = key.key->retrieve_public_key();
  if (const auto& f = public_key.failure) {
    log_hresult(
        f->step == platform::HelloStep::copy ? "presence-key-public-copy" : "presence-key-public",
        f->hresult);
    // The default PresencePublicKey: status failed and no bytes.
    return {};
  }
  if (public_key.spki.size() < kPresenceMinSpki) {
    write_biometric_log("presence-key-public", "short-spki");
    return {};
  }
  return {kStatusOk, std::move(public_key.spki)};
}

SignOutcome hello_presence_sign(const std::shared_ptr<platform::Hello>& hello,
                                std::span<const std::uint8_t> message) {
  if (!hello_presence_supported(*hello)) return {to_status(ErrorCode::unsupported), false, {}};
  const auto key = hello_presence_open(*hello);
  if (key.status != kStatusOk) return {key.status, false, {}};
  if (!key.key) return {to_status(ErrorCode::not_found), false, {}};
  return sign_with_key(hello, *key.key, message, "presence-key-sign", kPresenceMinSignature);
}

Status hello_presence_delete(platform::Hello& hello) {
  const auto key = hello_presence_open(hello);
  // One return serves two cases: the error of a failed open, or kStatusOk when there is no key to
  // delete.
  if (key.status != kStatusOk || !key.key) return key.status;
  if (const auto failure = hello.remove(kPresenceKeyName)) {
    log_hresult("presence-key-delete", *failure);
    return to_status(ErrorCode::failed);
  }
  return kStatusOk;
}

}  // namespace morvalen

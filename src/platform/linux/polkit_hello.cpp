#include "platform/linux/polkit_hello.hpp"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <optional>
#include <vector>

namespace morvalen::platform {
namespace {

namespace hr = polkit_hresult;

constexpr int kKeyBits = 2048;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The private key as PKCS#8 DER, in memory that is wiped.
std::optional<SecureBuffer> encode_private(EVP_PKEY* pkey) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
  if (ctx == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  std::size_t size = 0;
  const bool ok = OSSL_ENCODER_to_data(ctx, &der, &size) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok || der == nullptr) return std::nullopt;
  SecureBuffer out(std::span<const std::uint8_t>(der, size));
  OPENSSL_clear_free(der, size);
  return out;
}

// One of our keys, or null: anything else in the entry is not a key this Hello made.
Pkey decode_private(std::span<const std::uint8_t> der) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "PrivateKeyInfo", "RSA",
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return nullptr;
  const unsigned char* data = der.data();
  std::size_t left = der.size();
  const bool ok = OSSL_DECODER_from_data(ctx, &data, &left) == 1 && left == 0;
  OSSL_DECODER_CTX_free(ctx);
  Pkey key(pkey);
  if (!ok || !key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA ||
      EVP_PKEY_get_bits(key.get()) < kKeyBits) {
    return nullptr;
  }
  return key;
}

std::vector<std::uint8_t> public_spki(EVP_PKEY* pkey) {
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(pkey, &der);
  if (size <= 0) return {};
  std::vector<std::uint8_t> spki(der, der + size);
  OPENSSL_free(der);
  return spki;
}

// RSASSA-PKCS1-v1_5 with SHA-256: the same bytes every time for the same data.
std::optional<SecureBuffer> sign_rs256(EVP_PKEY* pkey, std::span<const std::uint8_t> data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  std::optional<SecureBuffer> out;
  std::size_t size = 0;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
      EVP_DigestSign(ctx, nullptr, &size, data.data(), data.size()) == 1) {
    SecureBuffer signature(size);
    if (EVP_DigestSign(ctx, signature.data(), &size, data.data(), data.size()) == 1 &&
        size == signature.size()) {
      out = std::move(signature);
    }
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// What the user's answer to polkit means for a key operation: a status, or a failure.
struct Verdict {
  bool verified = false;
  std::optional<HelloFailure> failure;
  std::uint32_t status = key_status::success;
};

Verdict key_verdict(PolkitOutcome outcome) {
  switch (outcome) {
    case PolkitOutcome::authorized:
      return {true, std::nullopt, key_status::success};
    case PolkitOutcome::dismissed:
      return {false, std::nullopt, key_status::user_canceled};
    case PolkitOutcome::denied:
      // The user did not authenticate: the key stays shut, as on a locked device.
      return {false, std::nullopt, key_status::security_device_locked};
    case PolkitOutcome::challenge:
      return {false, HelloFailure{HelloStep::call, hr::not_supported}, 0};
    case PolkitOutcome::no_authority:
    case PolkitOutcome::not_registered:
      return {false, HelloFailure{HelloStep::call, hr::unreachable}, 0};
    case PolkitOutcome::timed_out:
      return {false, HelloFailure{HelloStep::call, hr::timed_out}, 0};
    case PolkitOutcome::failed:
      break;
  }
  return {false, HelloFailure{HelloStep::call, hr::failed}, 0};
}

class PolkitHello;

class PolkitKey final : public HelloKey {
 public:
  // A key just made signs its first time without asking again: the user has just
  // authenticated for this very use (saving a biometric key signs its challenge at once).
  PolkitKey(std::shared_ptr<PolkitHello> owner, std::string name, std::vector<std::uint8_t> spki,
            bool just_verified)
      : owner_(std::move(owner)),
        name_(std::move(name)),
        spki_(std::move(spki)),
        just_verified_(just_verified) {}

  Signature request_sign(std::span<const std::uint8_t> data) override;
  PublicKey retrieve_public_key() override { return {std::nullopt, spki_}; }

 private:
  std::shared_ptr<PolkitHello> owner_;
  std::string name_;
  std::vector<std::uint8_t> spki_;
  std::atomic<bool> just_verified_;
};

class PolkitHello final : public Hello, public std::enable_shared_from_this<PolkitHello> {
 public:
  PolkitHello(std::string identifier, PolkitSettings settings,
              std::shared_ptr<CredentialBackend> keys)
      : identifier_(std::move(identifier)),
        settings_(std::move(settings)),
        keys_(std::move(keys)) {}

  std::optional<HResult> begin_thread() override { return std::nullopt; }
  void end_thread() override {}

  Support is_supported() override {
    if (no_agent_.load()) return {std::nullopt, false};
    switch (polkit_check(settings_, /*interactive=*/false)) {
      case PolkitOutcome::authorized:
      case PolkitOutcome::challenge:
        return {std::nullopt, true};
      case PolkitOutcome::timed_out:
        return {hr::timed_out, false};
      case PolkitOutcome::failed:
        return {hr::failed, false};
      default:
        return {std::nullopt, false};  // no authority, not installed, or refused here
    }
  }

  Retrieval request_create(std::string_view name) override {
    const Verdict verdict = verify();
    if (!verdict.verified) return {verdict.failure, verdict.status, nullptr};
    Pkey key(EVP_RSA_gen(kKeyBits));
    if (!key) return {HelloFailure{HelloStep::call, hr::crypto}, 0, nullptr};
    auto der = encode_private(key.get());
    auto spki = public_spki(key.get());
    if (!der || spki.empty()) return {HelloFailure{HelloStep::call, hr::crypto}, 0, nullptr};
    if (keys_->write(identifier_, hello_key_entry(name), der->span()) != kStatusOk) {
      return {HelloFailure{HelloStep::call, hr::keyring}, 0, nullptr};
    }
    return {std::nullopt, key_status::success, make_key(name, std::move(spki), true)};
  }

  Retrieval open(std::string_view name) override {
    std::vector<std::uint8_t> spki;
    const Status found = read_key(name, [&](EVP_PKEY* key) {
      spki = public_spki(key);
      return !spki.empty();
    });
    if (found == kKeyring) return {HelloFailure{HelloStep::call, hr::keyring}, 0, nullptr};
    if (found != kStatusOk) return {std::nullopt, key_status::not_found, nullptr};
    return {std::nullopt, key_status::success, make_key(name, std::move(spki), false)};
  }

  std::optional<HResult> remove(std::string_view name) override {
    if (keys_->remove(identifier_, hello_key_entry(name)) != kStatusOk) return hr::keyring;
    return std::nullopt;
  }

  Consent consent_availability() override {
    namespace ca = consent_availability;
    if (no_agent_.load()) return {std::nullopt, ca::device_not_present};
    switch (polkit_check(settings_, /*interactive=*/false)) {
      case PolkitOutcome::authorized:
      case PolkitOutcome::challenge:
      case PolkitOutcome::dismissed:
        return {std::nullopt, ca::available};
      case PolkitOutcome::denied:
        return {std::nullopt, ca::disabled_by_policy};
      case PolkitOutcome::no_authority:
      case PolkitOutcome::not_registered:
        return {std::nullopt, ca::device_not_present};
      case PolkitOutcome::timed_out:
        return {hr::timed_out, 0};
      case PolkitOutcome::failed:
        break;
    }
    return {hr::failed, 0};
  }

  // polkit shows its action's own message: it takes none from an unprivileged caller.
  Consent request_consent(std::string_view) override {
    namespace cr = consent_result;
    switch (interactive_check()) {
      case PolkitOutcome::authorized:
        return {std::nullopt, cr::verified};
      case PolkitOutcome::dismissed:
        return {std::nullopt, cr::canceled};
      case PolkitOutcome::denied:
        return {std::nullopt, cr::retries_exhausted};
      case PolkitOutcome::challenge:
      case PolkitOutcome::no_authority:
      case PolkitOutcome::not_registered:
        return {std::nullopt, cr::device_not_present};
      case PolkitOutcome::timed_out:
        return {hr::timed_out, 0};
      case PolkitOutcome::failed:
        break;
    }
    return {hr::failed, 0};
  }

  // The agent's dialog is the desktop's own and comes to the front by itself.
  void bring_dialog_forward() override {}

  Verdict verify() { return key_verdict(interactive_check()); }

  static constexpr Status kKeyring = to_status(ErrorCode::keychain_unavailable);

  // Reads the key of this name and hands it to use; the key's bytes are wiped after.
  // kStatusOk when use succeeded, not_found for no key (or an entry that is not one of
  // ours, or use failing), kKeyring when the Secret Service could not be read.
  template <typename Use>
  Status read_key(std::string_view name, Use&& use) {
    auto read = keys_->read(identifier_, hello_key_entry(name));
    if (read.status != kStatusOk) return kKeyring;
    if (!read.secret) return to_status(ErrorCode::not_found);
    Pkey key = decode_private(read.secret->span());
    read.secret->wipe();
    if (!key) return to_status(ErrorCode::not_found);
    return use(key.get()) ? kStatusOk : to_status(ErrorCode::not_found);
  }

 private:
  PolkitOutcome interactive_check() {
    const PolkitOutcome outcome = polkit_check(settings_, /*interactive=*/true);
    // Without an agent nobody can be asked until the program runs in another session;
    // a later answer from one (a check that got through) clears it.
    if (outcome == PolkitOutcome::challenge) {
      no_agent_ = true;
    } else if (outcome == PolkitOutcome::authorized || outcome == PolkitOutcome::dismissed ||
               outcome == PolkitOutcome::denied) {
      no_agent_ = false;
    }
    return outcome;
  }

  std::shared_ptr<HelloKey> make_key(std::string_view name, std::vector<std::uint8_t> spki,
                                     bool just_verified) {
    return std::make_shared<PolkitKey>(shared_from_this(), std::string(name), std::move(spki),
                                       just_verified);
  }

  std::string identifier_;
  PolkitSettings settings_;
  std::shared_ptr<CredentialBackend> keys_;
  std::atomic<bool> no_agent_{false};
};

HelloKey::Signature PolkitKey::request_sign(std::span<const std::uint8_t> data) {
  if (!just_verified_.exchange(false)) {
    const Verdict verdict = owner_->verify();
    if (!verdict.verified) return {verdict.failure, verdict.status, {}};
  }
  std::optional<SecureBuffer> signature;
  bool crypto_failed = false;
  const Status found = owner_->read_key(name_, [&](EVP_PKEY* key) {
    // The entry may have been replaced since this key was opened: only the key that was
    // opened may sign.
    if (public_spki(key) != spki_) return false;
    signature = sign_rs256(key, data);
    crypto_failed = !signature;
    return true;
  });
  if (found == PolkitHello::kKeyring) return {HelloFailure{HelloStep::call, hr::keyring}, 0, {}};
  if (crypto_failed) return {HelloFailure{HelloStep::call, hr::crypto}, 0, {}};
  if (found != kStatusOk || !signature) return {std::nullopt, key_status::not_found, {}};
  return {std::nullopt, key_status::success, std::move(*signature)};
}

}  // namespace

std::string polkit_action_id(std::string_view identifier) {
  return std::string(identifier) + ".verify-user";
}

std::string hello_key_entry(std::string_view key_name) {
  return "hello-key-v1-" + std::string(key_name);
}

std::shared_ptr<Hello> make_polkit_hello(std::string identifier, PolkitSettings settings,
                                         std::shared_ptr<CredentialBackend> keys) {
  return std::make_shared<PolkitHello>(std::move(identifier), std::move(settings), std::move(keys));
}

}  // namespace morvalen::platform

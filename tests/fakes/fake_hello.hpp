/*
 * Stands in for the platform's Hello interface with RSA keys kept in a map by name. request_create
 * makes a key and open finds one; both return a Key object that signs and exports the public key
 * under the owner's script and counters. A test changes the script between calls to steer the
 * outcomes, then reads the counts, thread names and prompts. The fake must outlive the Key objects
 * it hands out, as they hold a reference to it. verify_rs256 checks a signature from the exported
 * public key alone.
 */
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/hello.hpp"

namespace morvalen::testing {

// A software Windows Hello for tests: RSA-2048 keys made with OpenSSL that sign
// RS256 (deterministic, as the real keys are), and statuses a test scripts. Every
// script field holds until the test changes it. Never part of the program.
class FakeHello final : public platform::Hello {
 public:
  using HResult = platform::HResult;
  using HelloFailure = platform::HelloFailure;

  // With the defaults nothing is made to fail. In create, open and sign a set failure is tested
  // before the matching status, so it wins when both are set.
  struct Script {
    std::optional<HResult> begin_failure;
    bool supported = true;
    std::optional<HResult> support_failure;
    std::uint32_t create_status = platform::key_status::success;
    std::optional<HelloFailure> create_failure;
    bool create_without_key = false;                            // success, yet no key object
    std::uint32_t open_status = platform::key_status::success;  // used when the key exists
    std::optional<HelloFailure> open_failure;
    std::uint32_t sign_status = platform::key_status::success;
    std::optional<HelloFailure> sign_failure;
    std::optional<std::size_t> signature_size;  // cut the signature to this many bytes
    bool sign_throws = false;
    std::chrono::milliseconds sign_delay{0};  // the user taking time in the dialog
    std::optional<HelloFailure> public_failure;
    std::optional<std::size_t> spki_size;
    std::optional<HResult> remove_failure;
    std::optional<HResult> availability_failure;
    std::uint32_t availability = platform::consent_availability::available;
    std::optional<HResult> consent_failure;
    std::uint32_t consent = platform::consent_result::verified;
  };

  struct Counts {
    std::atomic<int> begin{0}, end{0}, supported{0}, create{0}, open{0}, sign{0}, public_key{0},
        remove{0}, availability{0}, consent{0}, dialog{0};
    // begin, end and dialog are left out, so thread set-up and dialog nudges do not count as Hello
    // calls.
    int hello_calls() const {
      return supported + create + open + sign + public_key + remove + availability + consent;
    }
  };

  Script script;
  Counts counts;

  // A key of the store by name, or null.
  std::shared_ptr<EVP_PKEY> key(const std::string& name) {
    // The returned pointer shares ownership, so the key stays usable after its entry is removed or
    // replaced.
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(name);
    return it == keys_.end() ? nullptr : it->second;
  }
  std::vector<std::string> key_names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, k] : keys_) names.push_back(name);
    return names;
  }
  // The thread names and the consent prompts the calls were made with.
  std::vector<std::string> thread_names() {
    std::lock_guard lock(mutex_);
    return thread_names_;
  }
  std::vector<std::string> prompts() {
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  // Dialog nudges counted while a signature was being made.
  int dialog_during_sign() const { return dialog_during_sign_; }

  std::optional<HResult> begin_thread() override {
    ++counts.begin;
    note_thread();
    return script.begin_failure;
  }
  void end_thread() override { ++counts.end; }

  Support is_supported() override {
    ++counts.supported;
    note_thread();
    return {script.support_failure, script.supported};
  }

  Retrieval request_create(std::string_view name) override {
    ++counts.create;
    note_thread();
    // The scripted outcomes return before the store is touched, so an existing key of that name
    // survives a failed create.
    if (script.create_failure) return {script.create_failure, 0, nullptr};
    if (script.create_status != platform::key_status::success) {
      return {std::nullopt, script.create_status, nullptr};
    }
    if (script.create_without_key) return {std::nullopt, platform::key_status::success, nullptr};
    // Generated before the lock is taken, as making an RSA key is slow and other calls need the
    // mutex.
    std::shared_ptr<EVP_PKEY> made(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!made) throw std::runtime_error("RSA key generation failed");
    {
      std::lock_guard lock(mutex_);
      keys_[std::string(name)] = made;  // replaces an existing key
    }
    return {std::nullopt, platform::key_status::success, std::make_shared<Key>(*this, made)};
  }

  Retrieval open(std::string_view name) override {
    ++counts.open;
    note_thread();
    // open_failure applies to any name, even one without a key, while open_status is reached only
    // once the key is found.
    if (script.open_failure) return {script.open_failure, 0, nullptr};
    // key() takes the mutex itself, so it must not be held here.
    auto found = key(std::string(name));
    if (!found) return {std::nullopt, platform::key_status::not_found, nullptr};
    if (script.open_status != platform::key_status::success) {
      return {std::nullopt, script.open_status, nullptr};
    }
    return {std::nullopt, platform::key_status::success, std::make_shared<Key>(*this, found)};
  }

  std::optional<HResult> remove(std::string_view name) override {
    ++counts.remove;
    note_thread();
    if (script.remove_failure) return script.remove_failure;
    std::lock_guard lock(mutex_);
    // Key objects already handed out keep their own reference and can still sign after the
    // removal.
    if (keys_.erase(std::string(name)) == 0) return 0x80090011u;  // NTE_NOT_FOUND
    return std::nullopt;
  }

  Consent consent_availability() override {
    ++counts.availability;
    note_thread();
    return {script.availability_failure, script.availability};
  }

  Consent request_consent(std::string_view message) override {
    ++counts.consent;
    note_thread();
    {
      // note_thread has taken and released this same mutex by now; calling it inside the block
      // would deadlock.
      std::lock_guard lock(mutex_);
      prompts_.emplace_back(message);
    }
    return {script.consent_failure, script.consent};
  }

  void bring_dialog_forward() override {
    ++counts.dialog;
    // signing_ is set only for the length of sign_delay, so a test that wants nudges counted here
    // has to script a delay.
    if (signing_.load()) ++dialog_during_sign_;
  }

 private:
  class Key final : public platform::HelloKey {
   public:
    Key(FakeHello& owner, std::shared_ptr<EVP_PKEY> pkey) : owner_(owner), pkey_(std::move(pkey)) {}

    Signature request_sign(std::span<const std::uint8_t> data) override {
      ++owner_.counts.sign;
      owner_.note_thread();
      const Script& s = owner_.script;
      owner_.signing_ = true;
      if (s.sign_delay.count() > 0) std::this_thread::sleep_for(s.sign_delay);
      owner_.signing_ = false;
      // The outcomes are decided after the delay, so a refusal also takes the user's time. A throw
      // comes first, then the failure, then the status.
      if (s.sign_throws) throw std::runtime_error("the signing call panicked");
      if (s.sign_failure) return {s.sign_failure, 0, {}};
      if (s.sign_status != platform::key_status::success) return {std::nullopt, s.sign_status, {}};
      std::vector<std::uint8_t> sig = rs256(data);
      // Can only shorten. A signature by a 2048-bit key has 256 bytes: a size of 100 keeps the
      // first 100, and a size of 300 changes nothing.
      if (s.signature_size && *s.signature_size < sig.size()) sig.resize(*s.signature_size);
      return {std::nullopt, platform::key_status::success, SecureBuffer(std::span(sig))};
    }

    PublicKey retrieve_public_key() override {
      ++owner_.counts.public_key;
      const Script& s = owner_.script;
      if (s.public_failure) return {s.public_failure, {}};
      unsigned char* der = nullptr;
      // Given a null pointer, i2d_PUBKEY allocates the buffer itself and returns its length; the
      // buffer is copied and then released with OPENSSL_free.
      const int n = i2d_PUBKEY(pkey_.get(), &der);
      if (n <= 0) throw std::runtime_error("SPKI encoding failed");
      std::vector<std::uint8_t> spki(der, der + n);
      OPENSSL_free(der);
      // A shortened encoding is no longer a complete DER structure, so verify_rs256 refuses it.
      if (s.spki_size && *s.spki_size < spki.size()) spki.resize(*s.spki_size);
      return {std::nullopt, std::move(spki)};
    }

   private:
    std::vector<std::uint8_t> rs256(std::span<const std::uint8_t> data) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      std::size_t size = 0;
      std::vector<std::uint8_t> sig;
      // With no padding set, OpenSSL signs with PKCS#1 v1.5 for an RSA key, which with SHA-256 is
      // RS256. The first EVP_DigestSign has no output buffer and only reports the size to
      // allocate; the second one signs.
      if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey_.get()) == 1 &&
          EVP_DigestSign(ctx, nullptr, &size, data.data(), data.size()) == 1) {
        sig.resize(size);
        if (EVP_DigestSign(ctx, sig.data(), &size, data.data(), data.size()) != 1) sig.clear();
        sig.resize(size);
      }
      EVP_MD_CTX_free(ctx);
      if (sig.empty()) throw std::runtime_error("RS256 signing failed");
      return sig;
    }

    FakeHello& owner_;
    std::shared_ptr<EVP_PKEY> pkey_;
  };

  // Takes the mutex, so a caller must not hold it. Linux keeps thread names to 15 characters and a
  // terminator, which fits the array.
  void note_thread() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex_);
    thread_names_.emplace_back(name);
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<EVP_PKEY>> keys_;
  std::vector<std::string> thread_names_;
  std::vector<std::string> prompts_;
  // Set by the signing thread and read by whichever thread nudges the dialog, without the mutex.
  std::atomic<bool> signing_{false};
  std::atomic<int> dialog_during_sign_{0};
};

// RS256 over data against a DER SubjectPublicKeyInfo, checked by OpenSSL.
inline bool verify_rs256(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> data,
                         std::span<const std::uint8_t> signature) {
  const unsigned char* p = spki.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  // d2i_PUBKEY moves p past the bytes it read. If p stops short of the end, there are extra bytes
  // after the key, and the input is refused. EVP_PKEY_free accepts the null of a failed parse.
  if (pkey == nullptr || p != spki.data() + spki.size()) {
    EVP_PKEY_free(pkey);
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Keys other than RSA are refused before any digest work. The comparison with 1 matters, as
  // OpenSSL can report errors with negative values, which would count as true.
  const bool ok =
      EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA &&
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace morvalen::testing

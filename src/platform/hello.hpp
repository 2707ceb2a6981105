#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/secure_buffer.hpp"

namespace morvalen::platform {

// The 32-bit result code of a failed OS call, as the diagnostic log writes it. 0
// stands for a call that answered no object where one was expected.
using HResult = std::uint32_t;

// The status of a key operation, numbered as the OS numbers it. Values beyond these
// can arrive and are kept as they are.
namespace key_status {
inline constexpr std::uint32_t success = 0;
inline constexpr std::uint32_t unknown_error = 1;
inline constexpr std::uint32_t not_found = 2;
inline constexpr std::uint32_t user_canceled = 3;
inline constexpr std::uint32_t user_prefers_password = 4;
inline constexpr std::uint32_t credential_already_exists = 5;
inline constexpr std::uint32_t security_device_locked = 6;
}  // namespace key_status

// Whether the OS can verify the user now.
namespace consent_availability {
inline constexpr std::uint32_t available = 0;
inline constexpr std::uint32_t device_not_present = 1;
inline constexpr std::uint32_t not_configured_for_user = 2;
inline constexpr std::uint32_t disabled_by_policy = 3;
inline constexpr std::uint32_t device_busy = 4;
}  // namespace consent_availability

// The outcome of asking the OS to verify the user.
namespace consent_result {
inline constexpr std::uint32_t verified = 0;
inline constexpr std::uint32_t device_not_present = 1;
inline constexpr std::uint32_t not_configured_for_user = 2;
inline constexpr std::uint32_t disabled_by_policy = 3;
inline constexpr std::uint32_t device_busy = 4;
inline constexpr std::uint32_t retries_exhausted = 5;
inline constexpr std::uint32_t canceled = 6;
}  // namespace consent_result

// Which part of a call failed: building its input buffer, the call itself, reading
// the status of its answer, reading the result object (the key, the signature, the
// public key), or copying the result's bytes out.
enum class HelloStep { buffer, call, status, result, copy };

struct HelloFailure {
  HelloStep step = HelloStep::call;
  HResult hresult = 0;
};

// A key of the OS user's key store. Every call may show the OS's own dialog and
// block until the user has answered it.
class HelloKey {
 public:
  struct Signature {
    std::optional<HelloFailure> failure;
    std::uint32_t status = key_status::success;  // read only without a failure
    SecureBuffer bytes;                          // with success
  };
  struct PublicKey {
    std::optional<HelloFailure> failure;  // call or copy
    std::vector<std::uint8_t> spki;       // X.509 SubjectPublicKeyInfo, DER
  };

  virtual ~HelloKey() = default;
  virtual Signature request_sign(std::span<const std::uint8_t> data) = 0;
  virtual PublicKey retrieve_public_key() = 0;
};

// The OS's user-verification key store and its user-presence check. Calls block;
// they are made on a worker thread that begin_thread has prepared.
class Hello {
 public:
  struct Support {
    std::optional<HResult> failure;
    bool supported = false;
  };
  struct Retrieval {
    std::optional<HelloFailure> failure;         // call, status or result
    std::uint32_t status = key_status::success;  // read only without a failure
    std::shared_ptr<HelloKey> key;               // with success
  };
  struct Consent {
    std::optional<HResult> failure;
    std::uint32_t value = 0;  // consent_availability or consent_result
  };

  virtual ~Hello() = default;

  // Sets up the calling thread for the calls below; the failure's code, or nullopt.
  // end_thread follows only a successful begin_thread, on the same thread.
  virtual std::optional<HResult> begin_thread() = 0;
  virtual void end_thread() = 0;

  virtual Support is_supported() = 0;
  // Creates the named key, replacing one of that name.
  virtual Retrieval request_create(std::string_view name) = 0;
  virtual Retrieval open(std::string_view name) = 0;
  virtual std::optional<HResult> remove(std::string_view name) = 0;

  virtual Consent consent_availability() = 0;
  // Shows the OS's verification prompt with this message.
  virtual Consent request_consent(std::string_view message) = 0;

  // Brings the OS's verification dialog in front of other windows where it is open
  // and not in front already; does nothing where there is none. Failures are ignored.
  virtual void bring_dialog_forward() = 0;
};

// The Hello of this platform for the program of this identifier. On Linux the user
// is verified through polkit and the keys are software keys in the Secret Service
// (platform/linux/polkit_hello.hpp).
std::shared_ptr<Hello> make_platform_hello(std::string_view identifier);

}  // namespace morvalen::platform

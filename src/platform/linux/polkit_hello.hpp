#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/credential_backend.hpp"
#include "platform/hello.hpp"
#include "platform/linux/polkit_check.hpp"

namespace morvalen::platform {

// The action every use of a key and every presence check asks polkit for; its policy
// file is installed beside the program.
std::string polkit_action_id(std::string_view identifier);

// The result codes this Hello logs for its own failures, in the OS's numbering.
namespace polkit_hresult {
inline constexpr HResult failed = 0x80004005;         // the bus answered something else
inline constexpr HResult not_supported = 0x80070032;  // no agent to ask the user with
inline constexpr HResult unreachable = 0x800706BA;    // no polkit, or the action is not installed
inline constexpr HResult timed_out = 0x800705B4;      // nobody answered in time
inline constexpr HResult keyring = 0x80090016;        // the Secret Service could not be used
inline constexpr HResult damaged_key = 0x80090005;    // the stored key is not one of ours
inline constexpr HResult crypto = 0x80090020;         // the key could not be made or used
}  // namespace polkit_hresult

// The user's Secret Service entry that holds the key of this name.
std::string hello_key_entry(std::string_view key_name);

// User verification through polkit, with the keys as RSA-2048 software keys (RS256
// signatures) sealed in the user's Secret Service under the identifier. A key is read
// out of it only after polkit has verified the user, and only for the one signature.
// Not supported while polkit cannot be asked: no authority, the action not installed,
// the action refused to this session, or (seen once in this run) no agent.
std::shared_ptr<Hello> make_polkit_hello(std::string identifier, PolkitSettings settings,
                                         std::shared_ptr<CredentialBackend> keys);

}  // namespace morvalen::platform

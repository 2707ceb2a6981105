#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "ssh_agent/identity.hpp"
#include "ssh_agent/wire.hpp"

namespace morvalen::ssh_agent {

inline constexpr std::uint32_t kMaxFrame = 262'144;
inline constexpr std::size_t kMaxKeyBlob = 1'024;
inline constexpr std::size_t kEd25519BlobSize = 51;
inline constexpr std::size_t kSignatureSize = 64;

enum MessageType : std::uint8_t {
  kFailure = 5,
  kRequestIdentities = 11,
  kIdentitiesAnswer = 12,
  kSignRequest = 13,
  kSignResponse = 14,
};

// The body length from a frame's 4-byte header, or nullopt when out of range (which
// ends the connection).
std::optional<std::uint32_t> frame_length(std::span<const std::uint8_t, 4> header);

struct RequestIdentities {};
struct SignRequest {
  ByteView blob;  // an Ed25519 key blob
  ByteView data;
  std::uint32_t flags = 0;
};
struct Unsupported {};  // answered with FAILURE
using AgentRequest = std::variant<RequestIdentities, SignRequest, Unsupported>;
using SignatureAnswer = std::optional<Bytes>;  // null: the page would not sign

// One message (type byte first). The views point into message.
AgentRequest parse_agent_request(ByteView message);

// string "ssh-ed25519", string of 32 bytes, nothing after.
bool is_ed25519_blob(ByteView blob);

// Messages without their frame header.
Bytes identities_answer(const std::vector<AgentIdentity>& identities);
Bytes sign_response(std::span<const std::uint8_t, kSignatureSize> signature);
// SIGN_RESPONSE for the page's answer when it is an Ed25519 signature, FAILURE otherwise.
Bytes signature_reply(const SignatureAnswer& signature);
Bytes agent_failure_reply();

// The 4-byte length, then the message.
Bytes frame(ByteView message);

}  // namespace morvalen::ssh_agent

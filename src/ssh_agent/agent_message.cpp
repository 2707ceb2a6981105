/*
 * Turns the body of an agent message into a typed request and builds the reply bytes. The server
 * checks a frame's length first, then parses its body; a request that does not match exactly
 * becomes Unsupported and gets the failure message. Replies are built without a length, which
 * frame puts in front last.
 */
#include "ssh_agent/agent_message.hpp"

#include <string_view>

namespace morvalen::ssh_agent {
namespace {

constexpr std::string_view kEd25519 = "ssh-ed25519";

bool equals(ByteView bytes, std::string_view text) {
  return bytes.size() == text.size() &&
         std::equal(bytes.begin(), bytes.end(), text.begin(),
                    [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

}  // namespace

std::optional<std::uint32_t> frame_length(std::span<const std::uint8_t, 4> header) {
  const std::uint32_t length = read_be32(header.data());
  // The server sizes its body buffer by this number, so the limit also bounds that allocation;
  // 262,144 itself still passes.
  if (length == 0 || length > kMaxFrame) return std::nullopt;
  return length;
}

bool is_ed25519_blob(ByteView blob) {
  // 4 + 11 bytes for the name and 4 + 32 for the key make 51.
  if (blob.size() != kEd25519BlobSize) return false;
  WireReader reader(blob);
  const auto name = reader.string();
  const auto key = reader.string();
  return name && equals(*name, kEd25519) && key && key->size() == 32 && reader.at_end();
}

AgentRequest parse_agent_request(ByteView message) {
  WireReader reader(message);
  const auto type = reader.u8();
  if (!type) return Unsupported{};
  if (*type == kRequestIdentities) {
    if (!reader.at_end()) return Unsupported{};
    return RequestIdentities{};
  }
  if (*type != kSignRequest) return Unsupported{};
  const auto blob = reader.string();
  if (!blob || blob->size() > kMaxKeyBlob || !is_ed25519_blob(*blob)) return Unsupported{};
  const auto data = reader.string();
  // Exactly the flags must be left, so the read below cannot fail and trailing bytes are refused.
  if (!data || reader.remaining() != 4) return Unsupported{};
  const auto flags = reader.u32();
  return SignRequest{*blob, *data, *flags};
}

Bytes identities_answer(const std::vector<AgentIdentity>& identities) {
  WireWriter out;
  out.u8(kIdentitiesAnswer);
  out.u32(static_cast<std::uint32_t>(identities.size()));
  for (const auto& identity : identities) {
    out.string(ByteView(identity.blob));
    out.string(std::string_view(identity.title));
  }
  return out.take();
}

Bytes sign_response(std::span<const std::uint8_t, kSignatureSize> signature) {
  WireWriter inner;
  inner.string(kEd25519);
  inner.string(ByteView(signature));
  WireWriter out;
  out.u8(kSignResponse);
  // Name and signature are nested as one string: 4 + 11 + 4 + 64 = 83 bytes, so the message has
  // 88.
  out.string(ByteView(inner.bytes()));
  return out.take();
}

Bytes signature_reply(const SignatureAnswer& signature) {
  // The fixed-size span below needs exactly 64 bytes.
  if (!signature || signature->size() != kSignatureSize) return agent_failure_reply();
  return sign_response(
      std::span<const std::uint8_t, kSignatureSize>(signature->data(), kSignatureSize));
}

Bytes agent_failure_reply() { return Bytes{kFailure}; }

Bytes frame(ByteView message) {
  WireWriter out;
  out.string(message);
  return out.take();
}

}  // namespace morvalen::ssh_agent

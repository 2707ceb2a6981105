// A pair or sign-in request body, read field by field as the prompts read it, and the
// page's sign-in grant as the answer command reads it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bridge/ext_commands.hpp"
#include "bridge/ext_crypto.hpp"
#include "bridge/ext_protocol.hpp"
#include "bridge/frame.hpp"

// Results are discarded, so an input fails only by crashing or by tripping a sanitizer. Fields are
// read independently: a missing one skips just the checks that depend on it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvalen::bridge;
  const auto message = parse_frame_body(std::span(data, size));
  if (!message) return 0;
  const auto user_id = read_text_field(*message, "userId", 128);
  if (user_id) (void)valid_user_id(*user_id);
  // Two stages guard the key check: the field has to read as text first, then decode, before its
  // bytes are tested.
  if (const auto ext_pub = read_b64url_field(*message, "extPub", 200)) {
    if (const auto der = decode_b64url(*ext_pub, 200)) (void)is_p256_spki(*der);
  }
  (void)read_text_field(*message, "browser", 16);
  (void)read_b64url_field(*message, "ephPub", 65);
  (void)read_b64url_field(*message, "sig", 64);
  (void)read_b64url_field(*message, "pairingId", 32);
  const auto email = read_text_field(*message, "email", 254);
  if (email) (void)valid_email(*email);
  const auto grant_id = read_text_field(*message, "grantId", 64);
  const auto wrap_key = read_text_field(*message, "wrapKey", 64);
  std::optional<SigninGrantIn> grant;
  // The grant needs all four fields; if even one is absent, the answer is built from an empty
  // optional, with whatever "code" gave.
  if (grant_id && user_id && email && wrap_key) {
    grant = SigninGrantIn{*grant_id, *user_id, *email, morvalen::SecretString(*wrap_key)};
  }
  (void)signin_answer_from(grant, read_text_field(*message, "code", 32));
  return 0;
}

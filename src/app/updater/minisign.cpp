/*
 * Parses minisign key and signature files and verifies data against them with libsodium. Both
 * parsers split the text into lines, demand an exact line count and the comment prefixes, and
 * decode the base64 lines to fixed sizes, so the copies that follow stay in bounds.
 * minisign_verify then needs three things to hold: equal key ids, a good signature over the data
 * or its hash, and a good global signature.
 */
#include "app/updater/minisign.hpp"

#include <algorithm>
#include <vector>

#include <sodium.h>

#include "common/base64.hpp"

namespace morvalen::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Lines without their "\n" or "\r\n"; trailing blank lines are dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into text and are valid only as long as it is. Blank lines in the middle are
  // kept and so count towards the total the parsers demand.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

std::optional<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size) {
  auto bytes = base64_decode(trim(line), Base64Form::standard);
  // Callers index and copy at fixed offsets, so a line of another length is refused here.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return std::nullopt;
  // 42 bytes: the two letters at 0, the key id at 2 and the key at 10.
  const auto bytes = decode_line(lines[1], 2 + 8 + 32);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::nullopt;
  }
  // 74 bytes, laid out like the key line but with a 64-byte signature from offset 10.
  const auto sig = decode_line(lines[1], 2 + 8 + 64);
  if (!sig || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) return std::nullopt;
  const auto global = decode_line(lines[3], 64);
  if (!global) return std::nullopt;
  MinisignSignature out;
  out.prehashed = (*sig)[1] == 'D';
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  // Kept untrimmed, because the global signature covers these exact bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::span<const std::uint8_t> data) {
  // A return of 1 means libsodium was already initialised, so only a negative value is a failure.
  if (sodium_init() < 0) return false;
  if (key.key_id != signature.key_id) return false;
  // Declared outside the branch because message may view it until the verification below.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  std::span<const std::uint8_t> message = data;
  if (signature.prehashed) {
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    message = digest;
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0) {
    return false;
  }
  // The trusted comment is bound to this signature by the global signature.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  // The signed bytes are the 64 signature bytes followed directly by the comment; a 20-byte
  // comment gives 84.
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  return crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                     global_message.size(), key.key.data()) == 0;
}

}  // namespace morvalen::updater

#include "ssh_agent/identity.hpp"

#include "common/utf8.hpp"
#include "ssh_agent/agent_message.hpp"

namespace morvalen::ssh_agent {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[pos], advancing pos; ill-formed input yields U+FFFD
// and consumes one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  if (text.size() - pos < length) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += length;
  return cp;
}

}  // namespace

std::string clean_title(std::string_view title) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < title.size() && kept < kMaxTitle) {
    const char32_t cp = next_code_point(title, pos);
    if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
    append_utf8(out, cp);
    ++kept;
  }
  return out;
}

std::vector<AgentIdentity> filter_identities(std::vector<AgentIdentity> identities) {
  std::vector<AgentIdentity> kept;
  for (auto& identity : identities) {
    if (kept.size() == kMaxIdentities) break;
    if (identity.blob.size() > kMaxKeyBlob || !is_ed25519_blob(identity.blob)) continue;
    kept.push_back(std::move(identity));
  }
  return kept;
}

}  // namespace morvalen::ssh_agent

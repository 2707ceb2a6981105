/*
 * Cleans and limits the key list a page supplies before a client sees it or a signature is matched
 * against it.
 */
#include "ssh_agent/identity.hpp"

#include "common/utf8.hpp"
#include "ssh_agent/agent_message.hpp"

namespace morvalen::ssh_agent {
std::string clean_title(std::string_view title) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < title.size() && kept < kMaxTitle) {
    const char32_t cp = next_utf8_or_replacement(title, pos);
    // Dropped characters do not count towards the 200.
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
    // Skipped entries take none of the 64 places, and the order is kept.
    if (identity.blob.size() > kMaxKeyBlob || !is_ed25519_blob(identity.blob)) continue;
    kept.push_back(std::move(identity));
  }
  return kept;
}

}  // namespace morvalen::ssh_agent

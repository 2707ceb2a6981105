#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvalen::ssh_agent {

// One entry of an identity list from the page.
struct AgentIdentity {
  std::vector<std::uint8_t> blob;  // the SSH public-key blob
  std::string title;
};
using IdentityList = std::vector<AgentIdentity>;

inline constexpr std::size_t kMaxTitle = 200;  // code points
inline constexpr std::size_t kMaxIdentities = 64;

// Drops control characters (below 32, and 127 to 159) and keeps the first 200 code
// points; ill-formed UTF-8 becomes U+FFFD so the comment is always valid text.
std::string clean_title(std::string_view title);

// The entries a client is shown: Ed25519 blobs of at most 1,024 bytes, the first 64.
std::vector<AgentIdentity> filter_identities(std::vector<AgentIdentity> identities);

}  // namespace morvalen::ssh_agent

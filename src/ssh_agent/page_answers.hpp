#pragma once

#include <optional>
#include <string>

#include "common/wiping_json.hpp"
#include "ssh_agent/agent_message.hpp"
#include "ssh_agent/identity.hpp"

namespace morvalen::ssh_agent {

// The page's answers to a waiting client, as its commands pass them.
std::optional<IdentityList> read_identities(const WipingOrderedJson& list);
std::optional<SignatureAnswer> read_signature(const std::optional<std::string>& text);

}  // namespace morvalen::ssh_agent

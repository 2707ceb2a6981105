#pragma once

#include <filesystem>
#include <string>

#include "ssh_agent/wire.hpp"

namespace morvalen::ssh_agent {

// "SHA256:" and the unpadded standard Base64 of SHA-256 over the key blob, as
// ssh-keygen -l prints it.
std::string key_fingerprint(ByteView blob);

// What a remembered approval is keyed by: the client program and the key. The path
// is used as the kernel gives it: Linux paths are case-sensitive, so folding case
// would let a different program inherit an approval.
std::string approval_key(const std::filesystem::path& program, const std::string& fingerprint);

}  // namespace morvalen::ssh_agent

#pragma once

#include <memory>

#include "app/command_call.hpp"

namespace morvalen {

// The page's sealed item ("tokens" only) and its Secret Keys in the OS credential store.
void keychain_available(const std::shared_ptr<CommandCall>& call);
void keychain_get(const std::shared_ptr<CommandCall>& call);
void keychain_set(const std::shared_ptr<CommandCall>& call);
void keychain_delete(const std::shared_ptr<CommandCall>& call);
void secret_key_get(const std::shared_ptr<CommandCall>& call);
void secret_key_set(const std::shared_ptr<CommandCall>& call);
void secret_key_delete(const std::shared_ptr<CommandCall>& call);

}  // namespace morvalen

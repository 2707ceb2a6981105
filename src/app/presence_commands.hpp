#pragma once

#include <memory>

#include "app/command_call.hpp"

namespace morvalen {

// The device presence key (the main window's only) and user-presence verification.
void presence_key_available(const std::shared_ptr<CommandCall>& call);
void presence_key_ensure(const std::shared_ptr<CommandCall>& call);
void presence_key_sign(const std::shared_ptr<CommandCall>& call);
void presence_key_delete(const std::shared_ptr<CommandCall>& call);
void verify_user_presence(const std::shared_ptr<CommandCall>& call);

}  // namespace morvalen

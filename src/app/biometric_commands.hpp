#pragma once

#include <memory>

#include "app/command_call.hpp"

namespace morvalen {

// Wrap keys kept on disk under a key that only a Windows Hello signature gives.
void biometric_available(const std::shared_ptr<CommandCall>& call);
void biometric_save(const std::shared_ptr<CommandCall>& call);
void biometric_load(const std::shared_ptr<CommandCall>& call);
void biometric_clear(const std::shared_ptr<CommandCall>& call);

}  // namespace morvalen

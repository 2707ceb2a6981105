/*
 * Builds one polkit-backed Hello over the Secret Service on the first call and returns that same
 * object from then on, so the identifier of a later call has no effect.
 */
#include <mutex>

#include "platform/credential_backend.hpp"
#include "platform/hello.hpp"
#include "platform/linux/polkit_hello.hpp"

namespace morvalen::platform {

std::shared_ptr<Hello> make_platform_hello(std::string_view identifier) {
  static std::once_flag made;
  static std::shared_ptr<Hello> hello;
  std::call_once(made, [&] {
    PolkitSettings settings;
    settings.action_id = polkit_action_id(identifier);
    hello = make_polkit_hello(std::string(identifier), std::move(settings),
                              make_secret_service_backend());
  });
  return hello;
}

}  // namespace morvalen::platform

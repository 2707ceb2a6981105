#pragma once

#include <filesystem>
#include <memory>

#include "fakes/fake_credential_backend.hpp"
#include "secrets/credential_store.hpp"
#include "secrets/sealed_store.hpp"
#include "shell/state_registry.hpp"

namespace morvalen::testing {

// The stores of the keychain and Secret Key commands, as the set-up hook manages
// them, over an in-memory credential store and a folder of the test's. Manage them
// before the app starts: the set-up hook keeps a state that is already managed, so
// nothing reaches the user's keyring or data folder.
inline std::shared_ptr<FakeCredentialBackend> manage_fake_secret_stores(
    shell::StateRegistry& states, const std::filesystem::path& sealed_dir) {
  auto backend = std::make_shared<FakeCredentialBackend>();
  const char* service = "orvendal.morvalen.desktop";
  states.manage(std::make_shared<SealedStore>(
      sealed_dir, DeviceKey(service, backend, std::make_shared<DeviceKeyLock>())));
  states.manage(std::make_shared<CredentialStore>(service, backend));
  return backend;
}

}  // namespace morvalen::testing

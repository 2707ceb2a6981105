/*
 * Installs the update that a check left in pending. The package is taken out under the mutex, then
 * verified and written without it, so other users of pending do not wait for the disk. Success
 * ends the process.
 */
#include "app/updater/install.hpp"

#include <mutex>

#include "app/states.hpp"
#include "app/updater/package_signature.hpp"
#include "app/updater/replace_executable.hpp"

namespace morvalen {

bool install_pending_update(shell::AppHandle& app) {
  const auto state = app.states().get<UpdateState>();
  if (!state) return false;
  PendingUpdate update;
  {
    std::lock_guard lock(state->pending_mutex);
    auto* ready = std::get_if<PendingUpdate>(&state->pending);
    if (ready == nullptr) return false;
    // Moved out before pending becomes idle, since that assignment destroys what ready points to.
    // A second call then finds nothing and returns false.
    update = std::move(*ready);
    state->pending = UpdateState::Idle{};
  }
  const auto& settings = app.context().updates;
  const updater::SignatureRules rules{settings.pubkey, update.release.version,
                                      settings.require_signed_version};
  if (!updater::package_signature_valid(rules, update.release.signature, update.package)) {
    return false;
  }
  const auto target = settings.install_path.empty()
                          ? updater::running_executable()
                          : std::optional<std::filesystem::path>(settings.install_path);
  if (!target || !updater::replace_file_atomically(*target, update.package)) return false;
  // The new file is in place; nothing of this run may run after it.
  app.exit_now(0);
  return true;
}

}  // namespace morvalen

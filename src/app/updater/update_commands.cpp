/*
 * Runs the update commands against the shared UpdateState. The check runs as a coroutine and
 * answers when it finishes; the other two finish within the call.
 */
#include "app/updater/update_commands.hpp"

#include "app/states.hpp"
#include "app/updater/check.hpp"
#include "app/updater/install.hpp"
#include "app/updater/update_status.hpp"

namespace morvalen {

void update_check(const std::shared_ptr<CommandCall>& call) {
  auto state = call->state<UpdateState>();
  if (!state) return;
  call->spawn([state](std::shared_ptr<CommandCall> c) -> asio::awaitable<void> {
    // An empty string means success; the caller gets only the error code, not this text.
    const std::string error = co_await check_for_update(c->app());
    if (!error.empty()) {
      c->fail(ErrorCode::failed);
      co_return;
    }
    // Read after the check, so the answer includes what the check stored.
    c->ok(update_status_of(*state));
  });
}

void update_status(const std::shared_ptr<CommandCall>& call) {
  auto state = call->state<UpdateState>();
  if (!state) return;
  call->ok(update_status_of(*state));
}

void update_install(const std::shared_ptr<CommandCall>& call) {
  if (!call->state<UpdateState>()) return;
  // A started install ends the process, so a return means nothing was installed.
  if (!install_pending_update(call->app())) call->fail(ErrorCode::not_found);
}

}  // namespace morvalen

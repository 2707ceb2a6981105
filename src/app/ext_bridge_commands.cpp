#include "app/ext_bridge_commands.hpp"

#include "bridge/ext_bridge_state.hpp"
#include "bridge/ext_commands.hpp"

namespace morvalen {

using bridge::ExtBridgeState;

void ext_pairings(const std::shared_ptr<CommandCall>& call) {
  auto state = call->state<ExtBridgeState>();
  if (!state) return;
  call->ok(bridge::pairings_view(*state));
}

void ext_pairing_revoke(const std::shared_ptr<CommandCall>& call) {
  auto state = call->state<ExtBridgeState>();
  if (!state) return;
  const auto id = call->args().text("id");
  if (!call->args_ok()) return;
  if (id->size() > 32) return call->fail(ErrorCode::invalid_input);
  call->answer_status(state->revoke_pairing(*id));
}

void ext_unlock_set_enabled(const std::shared_ptr<CommandCall>& call) {
  auto state = call->state<ExtBridgeState>();
  if (!state) return;
  const auto enabled = call->args().boolean("enabled");
  if (!call->args_ok()) return;
  call->answer_status(bridge::set_unlock_enabled(*state, *enabled));
}

void ext_signin_set_enabled(const std::shared_ptr<CommandCall>& call) {
  auto state = call->state<ExtBridgeState>();
  if (!state) return;
  const auto enabled = call->args().boolean("enabled");
  if (!call->args_ok()) return;
  call->answer_status(bridge::set_signin_enabled(*state, *enabled));
}

void ext_unlock_keys(const std::shared_ptr<CommandCall>& call) {
  auto state = call->state<ExtBridgeState>();
  if (!state) return;
  const auto user_id = call->args().text_or_null("userId");
  const auto codes = call->args().text_or_null("codes");
  const auto passwords = call->args().text_or_null("passwords");
  if (!call->args_ok()) return;
  call->answer_status(bridge::unlock_keys_from_args(*state, *user_id, *codes, *passwords));
}

}  // namespace morvalen

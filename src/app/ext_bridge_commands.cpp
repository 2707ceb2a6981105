/*
 * Turns the page's ext_ commands into calls on the shared ExtBridgeState. Each handler fetches the
 * state, reads its arguments if it has any, and returns early when either step has refused the
 * call. What the argument readers return is dereferenced only after args_ok. The listing and the
 * two answers to requests reply with a value; the other four handlers reply with a status.
 */
#include "app/ext_bridge_commands.hpp"

#include "bridge/ext_bridge_state.hpp"
#include "bridge/ext_commands.hpp"
#include "common/secure_buffer.hpp"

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
  // Counts bytes: an id of exactly 32 passes, one of 33 is invalid input before the bridge is
  // asked.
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
  const auto codes = call->args().secret_text_or_null("codes");
  const auto passwords = call->args().secret_text_or_null("passwords");
  if (!call->args_ok()) return;
  // The stars strip only the outer layer, so a null argument still reaches the bridge as null and
  // is not refused here.
  call->answer_status(bridge::unlock_keys_from_args(*state, *user_id, *codes, *passwords));
}

void ext_pair_answer(const std::shared_ptr<CommandCall>& call) {
  auto state = call->state<ExtBridgeState>();
  if (!state) return;
  const auto id = call->args().request_id("requestId");
  const auto allow = call->args().boolean("allow");
  if (!call->args_ok()) return;
  call->ok(bridge::answer_pair(*state, *id, *allow));
}

void ext_signin_answer(const std::shared_ptr<CommandCall>& call) {
  auto state = call->state<ExtBridgeState>();
  if (!state) return;
  const auto id = call->args().request_id("requestId");
  const auto grant = call->args().object_or_null("grant");
  const auto code = call->args().text_or_null("code");
  if (!call->args_ok()) return;
  std::optional<bridge::SigninGrantIn> grant_in;
  // Two layers: *grant tells whether the page sent an object or null, and **grant is the object.
  // With null, grant_in stays empty and goes to signin_answer_from that way, beside the code.
  if (*grant) {
    ArgReader fields(call->command(), **grant);
    auto grant_id = fields.text("grantId");
    auto user_id = fields.text("userId");
    auto email = fields.text("email");
    auto wrap_key = fields.secret_text("wrapKey");
    // The nested reader keeps its own error state, so args_ok would not notice a missing wrapKey;
    // this check must come before the fields are moved out.
    if (!fields.ok()) return call->refuse(fields.error());
    grant_in = bridge::SigninGrantIn{std::move(*grant_id), std::move(*user_id),
                                     std::move(*email), std::move(*wrap_key)};
  }
  auto answer = bridge::signin_answer_from(grant_in, *code);
  if (!answer) return call->fail(ErrorCode::invalid_input);
  call->ok(bridge::answer_signin(*state, *id, std::move(*answer)));
}

}  // namespace morvalen

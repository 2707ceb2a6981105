/*
 * Handles the SSH agent commands by passing them to the shared SshAgentControl or to its agent.
 * Each handler first fetches the control and stops without one; those with arguments read them all
 * and go on only when args_ok holds, because the values are dereferenced after that. Identity
 * lists and signatures also pass through read_identities or read_signature, and a failed read ends
 * in invalid_input with nothing delivered. Request ids travel with the answers, so that the agent
 * can match them to what is waiting.
 */
#include "app/ssh_agent_commands.hpp"

#include "ssh_agent/page_answers.hpp"
#include "ssh_agent/ssh_agent_control.hpp"

namespace morvalen {
namespace {

using ssh_agent::read_identities;
using ssh_agent::read_signature;
using ssh_agent::SshAgentControl;

// "available" is a constant here; only the other two fields come from the control's status.
shell::Json status_json(const SshAgentControl::Status& status) {
  shell::Json out = shell::Json::object();
  out["available"] = true;
  out["running"] = status.running;
  out["busy"] = status.busy;
  return out;
}

}  // namespace

void ssh_agent_status(const std::shared_ptr<CommandCall>& call) {
  auto control = call->state<SshAgentControl>();
  if (!control) return;
  call->ok(status_json(control->status()));
}

void ssh_agent_set_enabled(const std::shared_ptr<CommandCall>& call) {
  auto control = call->state<SshAgentControl>();
  if (!control) return;
  const auto enabled = call->args().boolean("enabled");
  if (!call->args_ok()) return;
  // The coroutine takes copies of the control and the plain bool, so it does not depend on the
  // handler's locals while it is suspended.
  call->spawn([control, on = *enabled](std::shared_ptr<CommandCall> c) -> asio::awaitable<void> {
    // The reply waits for set_enabled to finish and carries the status it returned, not one read
    // before the change.
    c->ok(status_json(co_await control->set_enabled(on)));
  });
}

void ssh_agent_unlocked(const std::shared_ptr<CommandCall>& call) {
  auto control = call->state<SshAgentControl>();
  if (!control) return;
  const auto unlocked = call->args().boolean("unlocked");
  if (!call->args_ok()) return;
  if (*unlocked) {
    control->agent()->set_unlocked();
  } else {
    control->agent()->lock();
  }
  call->ok();
}

void ssh_agent_list_answer(const std::shared_ptr<CommandCall>& call) {
  auto control = call->state<SshAgentControl>();
  if (!control) return;
  const auto id = call->args().request_id("requestId");
  const auto list = call->args().list("identities");
  if (!call->args_ok()) return;
  // Refused before delivery: the waiting request then runs into its time-out.
  auto identities = read_identities(*list);
  if (!identities) return call->fail(ErrorCode::invalid_input);
  call->ok(control->agent()->answer_list(*id, std::move(*identities)));
}

void ssh_agent_approve_answer(const std::shared_ptr<CommandCall>& call) {
  auto control = call->state<SshAgentControl>();
  if (!control) return;
  const auto id = call->args().request_id("requestId");
  const auto allow = call->args().boolean("allow");
  const auto remember = call->args().boolean("remember");
  if (!call->args_ok()) return;
  call->ok(control->agent()->answer_approval(*id, {*allow, *remember}));
}

void ssh_agent_sign_answer(const std::shared_ptr<CommandCall>& call) {
  auto control = call->state<SshAgentControl>();
  if (!control) return;
  const auto id = call->args().request_id("requestId");
  // Null is accepted as an argument here, so args_ok alone does not prove there is a signature;
  // read_signature decides what the value means.
  const auto signature = call->args().text_or_null("signature");
  if (!call->args_ok()) return;
  auto answer = read_signature(*signature);
  if (!answer) return call->fail(ErrorCode::invalid_input);
  call->ok(control->agent()->answer_signature(*id, std::move(*answer)));
}

void ssh_agent_answer_both(const std::shared_ptr<CommandCall>& call) {
  auto control = call->state<SshAgentControl>();
  if (!control) return;
  const auto list_id = call->args().request_id("listRequestId");
  const auto list = call->args().list("identities");
  const auto id = call->args().request_id("requestId");
  const auto signature = call->args().text_or_null("signature");
  if (!call->args_ok()) return;
  // Both read before either is delivered: a bad half refuses the whole answer.
  auto identities = read_identities(*list);
  auto answer = read_signature(*signature);
  if (!identities || !answer) return call->fail(ErrorCode::invalid_input);
  // The list first: the request checks it before it takes the signature.
  const bool listed = control->agent()->answer_list(*list_id, std::move(*identities));
  const bool signed_ = control->agent()->answer_signature(*id, std::move(*answer));
  // Both deliveries have already run at this point, so a refused list does not hold back the
  // signature. With listed false and signed_ true the reply is false.
  call->ok(listed && signed_);
}

}  // namespace morvalen

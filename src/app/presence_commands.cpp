/*
 * Runs the presence key and user verification commands as coroutines, with the device work handed
 * to a worker so that the calling thread does not wait for it. Arguments are read and checked
 * before the coroutine starts; inside it, the key commands check the calling window before they
 * fetch the hello object. The worker's result carries a status, except for the plain availability
 * answer, and that status decides between an error and a value.
 */
#include "app/presence_commands.hpp"

#include <string>
#include <vector>

#include "app/hello_runner.hpp"
#include "common/base64.hpp"
#include "secrets/biometric_log.hpp"
#include "secrets/presence.hpp"
#include "secrets/presence_key.hpp"

namespace morvalen {
namespace {

// Approvals are made from the main window only.
bool from_main(const CommandCall& call) { return call.window() == "main"; }

}  // namespace

void presence_key_available(const std::shared_ptr<CommandCall>& call) {
  call->spawn([](std::shared_ptr<CommandCall> c) -> asio::awaitable<void> {
    // Another window is told the key is unavailable instead of getting an error, unlike the other
    // key commands.
    if (!from_main(*c)) co_return c->ok(false);
    const auto hello = hello_for(c->app());
    // Held in a named local, so the function stays alive in the coroutine frame while the worker
    // is awaited.
    const std::function<bool()> worker = [hello] { return hello_presence_available(*hello); };
    const bool available = co_await run_hello_worker<bool>(c->app().runtime(), hello, worker);
    c->ok(available);
  });
}

void presence_key_ensure(const std::shared_ptr<CommandCall>& call) {
  call->spawn([](std::shared_ptr<CommandCall> c) -> asio::awaitable<void> {
    if (!from_main(*c)) co_return c->fail(ErrorCode::permission_denied);
    const auto hello = hello_for(c->app());
    const std::function<PresencePublicKey()> worker = [hello] {
      return hello_presence_ensure(hello);
    };
    const PresencePublicKey key =
        co_await run_hello_worker<PresencePublicKey>(c->app().runtime(), hello, worker);
    // The status comes first: the key bytes are encoded only after success.
    if (key.status != kStatusOk)
      co_return c->fail(log_error_code("presence-key-ensure", key.status));
    // The key goes out as SPKI bytes in URL-safe base64 without padding, beside the algorithm
    // name.
    c->ok(shell::Json{{"alg", "RS256"},
                      {"publicKey", base64_encode(key.spki, Base64Form::url_nofill)}});
  });
}

void presence_key_sign(const std::shared_ptr<CommandCall>& call) {
  const auto message_text = call->args().text("messageB64url");
  const auto reason = call->args().text("reason");
  if (!call->args_ok()) return;

  // The captured texts live in the lambda object, so it must outlast the coroutine.
  call->spawn([message_text = *message_text,
               reason = *reason](std::shared_ptr<CommandCall> c) -> asio::awaitable<void> {
    if (!from_main(*c)) co_return c->fail(ErrorCode::permission_denied);
    const auto message = parse_approval_message(message_text);
    // Only a text that parses as an approval message goes further, and the parsed bytes are what
    // gets signed, so arbitrary data never reaches the key from here.
    if (!message) co_return c->fail(ErrorCode::invalid_input);
    // The key-signing dialog carries no text of its own, so the prompt goes unused.
    (void)sanitize_reason(reason, kPresenceSignDefaultPrompt);

    const auto hello = hello_for(c->app());
    const std::function<SignOutcome()> worker = [hello, bytes = *message] {
      return hello_presence_sign(hello, bytes);
    };
    const SignOutcome signed_message =
        co_await run_hello_worker<SignOutcome>(c->app().runtime(), hello, worker);
    // Tested before the status, so a user who closes the dialog gives a null answer and not an
    // error.
    if (signed_message.cancelled) co_return c->ok(nullptr);
    if (signed_message.status != kStatusOk) {
      co_return c->fail(log_error_code("presence-key-sign", signed_message.status));
    }
    c->ok(base64_encode(signed_message.signature.span(), Base64Form::url_nofill));
  });
}

void presence_key_delete(const std::shared_ptr<CommandCall>& call) {
  call->spawn([](std::shared_ptr<CommandCall> c) -> asio::awaitable<void> {
    if (!from_main(*c)) co_return c->fail(ErrorCode::permission_denied);
    const auto hello = hello_for(c->app());
    const std::function<WorkerStatus()> worker = [hello] {
      // The bare status is wrapped so that it passes through the worker as a result type of its
      // own.
      return WorkerStatus{hello_presence_delete(*hello)};
    };
    const WorkerStatus deleted =
        co_await run_hello_worker<WorkerStatus>(c->app().runtime(), hello, worker);
    c->answer_status(deleted.status);
  });
}

void verify_user_presence(const std::shared_ptr<CommandCall>& call) {
  const auto reason = call->args().text("reason");
  if (!call->args_ok()) return;

  call->spawn([reason = *reason](std::shared_ptr<CommandCall> c) -> asio::awaitable<void> {
    const auto hello = hello_for(c->app());
    // The reason is cleaned while the worker is being built, so the worker holds the finished
    // prompt and not the caller's raw text.
    const std::function<PresenceVerdict()> worker =
        [hello, prompt = sanitize_reason(reason, kVerifyDefaultPrompt)] {
          return hello_verify_user(hello, prompt);
        };
    const PresenceVerdict verdict =
        co_await run_hello_worker<PresenceVerdict>(c->app().runtime(), hello, worker);
    // An error means the check could not be completed; a completed check that did not verify the
    // user is an ok answer of false.
    if (const auto code = status_error(verdict.status)) co_return c->fail(*code);
    c->ok(verdict.verified);
  });
}

}  // namespace morvalen

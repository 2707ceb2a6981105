/*
 * Answers the page's commands for checking biometric support and for saving, loading and clearing
 * a user's wrap key. Arguments are read before a coroutine is spawned; inside it, file work goes
 * to the blocking pool and key work through run_hello_worker. Saving obtains a key, seals the wrap
 * key with it and writes the blob; loading reads the blob first, then obtains the key and opens
 * it. The user id ties the steps together: it selects the file and the key and is authenticated
 * with the blob.
 */
#include "app/biometric_commands.hpp"

#include <optional>
#include <string>

#include "app/hello_runner.hpp"
#include "common/base64.hpp"
#include "common/secure_buffer.hpp"
#include "secrets/biometric.hpp"
#include "secrets/biometric_log.hpp"
#include "secrets/sealed_blob.hpp"

namespace morvalen {
namespace {

// The span borrows the string's memory, so callers keep the string in a named local until sealing
// or opening has finished.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

void biometric_available(const std::shared_ptr<CommandCall>& call) {
  call->spawn([](std::shared_ptr<CommandCall> c) -> asio::awaitable<void> {
    auto& app = c->app();
    init_biometric_log(app.context().identifier);
    const auto hello = hello_for(app);
    // The worker is a named local of the exact function type, so no temporary closure is created
    // inside the co_await expression; the note on on_main in capture_commands.cpp tells why that
    // matters with g++ 12.
    const std::function<bool()> worker = [hello] { return hello_available(*hello); };
    const bool available = co_await run_hello_worker<bool>(app.runtime(), hello, worker);
    c->ok(available);
  });
}

void biometric_save(const std::shared_ptr<CommandCall>& call) {
  const auto user_id = call->args().text("userId");
  // The text is the wrap key in another form: decoded at once; the text wipes itself.
  const auto wrap_text = call->args().secret_text("wrapKey");
  // The optional arguments may be dereferenced only after this check.
  if (!call->args_ok()) return;
  // The coroutine's lambda is not mutable, so its captures are const; the pointer lets the body
  // still erase the key. An optional left empty by a failed decode is reported as invalid input in
  // the coroutine.
  auto wrap_key = std::make_shared<std::optional<SecureBuffer>>(
      base64_decode_secret(*wrap_text, Base64Form::standard));

  call->spawn([user_id = *user_id,
               wrap_key](std::shared_ptr<CommandCall> c) -> asio::awaitable<void> {
    auto& app = c->app();
    const std::string identifier = app.context().identifier;
    init_biometric_log(identifier);
    // The id is checked before it is used for a path or a key, and the decoded key must exist
    // before its size is read. Each early exit drops the wrap key before answering, without
    // waiting for the closure to be destroyed.
    if (!valid_user_id(user_id) || !*wrap_key || (*wrap_key)->size() != kWrapKeyBytes) {
      wrap_key->reset();
      co_return c->fail(ErrorCode::invalid_input);
    }

    const auto hello = hello_for(app);
    const std::function<BiometricKey()> worker = [hello, identifier, user_id] {
      return hello_create_key(hello, identifier, user_id);
    };
    BiometricKey key = co_await run_hello_worker<BiometricKey>(app.runtime(), hello, worker);
    // Cancelling is told apart from failing before the status is looked at, so a dismissed dialog
    // is not logged as an error here.
    if (key.cancelled) {
      wrap_key->reset();
      co_return c->fail(ErrorCode::cancelled);
    }
    if (key.status != kStatusOk) {
      wrap_key->reset();
      co_return c->fail(log_error_code("save", key.status));
    }

    // The associated data is not stored secretly but authenticated: opening must supply the same
    // value, so a blob copied to another user's file does not open.
    const std::string aad = biometric_associated_data(user_id);
    auto blob = seal(SealKey(key.key.data(), kSealedKeyBytes), (*wrap_key)->span(), bytes_of(aad));
    // Both keys are erased before the outcome of sealing is checked, which covers success and
    // failure alike. From here on only the sealed blob is needed.
    key.key.wipe();
    wrap_key->reset();
    if (!blob) co_return c->fail(ErrorCode::failed);

    const auto write = [path = biometric_file_path(identifier, user_id),
                        sealed = std::move(*blob)] { return write_biometric_file(path, sealed); };
    // The success answer waits for the write, so the page is not told that the key is saved while
    // the file may still fail.
    const Status written = co_await app.runtime().run_blocking(write);
    if (written != kStatusOk) co_return c->answer_status(written);
    write_biometric_log("save", "ok");
    c->ok();
  });
}

void biometric_load(const std::shared_ptr<CommandCall>& call) {
  const auto user_id = call->args().text("userId");
  if (!call->args_ok()) return;

  call->spawn([user_id = *user_id](std::shared_ptr<CommandCall> c) -> asio::awaitable<void> {
    auto& app = c->app();
    const std::string identifier = app.context().identifier;
    init_biometric_log(identifier);
    if (!valid_user_id(user_id)) co_return c->fail(ErrorCode::invalid_input);

    // The file comes first: without one there is nothing to confirm, so no dialog.
    const auto read = [path = biometric_file_path(identifier, user_id)] {
      return read_biometric_file(path);
    };
    const BiometricFile file = co_await app.runtime().run_blocking(read);
    if (file.status != kStatusOk) co_return c->answer_status(file.status);

    const auto hello = hello_for(app);
    const std::function<BiometricKey()> worker = [hello, identifier, user_id] {
      return hello_open_key(hello, identifier, user_id);
    };
    BiometricKey key = co_await run_hello_worker<BiometricKey>(app.runtime(), hello, worker);
    // Unlike in saving, a cancelled dialog is a successful answer of null, which lets the page
    // tell a declined prompt from an error.
    if (key.cancelled) co_return c->ok(nullptr);
    if (key.status != kStatusOk) co_return c->fail(log_error_code("load", key.status));

    const std::string aad = biometric_associated_data(user_id);
    auto wrap_key = open_sealed(SealKey(key.key.data(), kSealedKeyBytes), file.blob, bytes_of(aad));
    // The opening key is erased before the result is tested, so the failure path does not keep it
    // either.
    key.key.wipe();
    if (!wrap_key) {
      // Another user's file, or one sealed under a key that has since been replaced.
      write_biometric_log("load-open", "aead");
      co_return c->fail(ErrorCode::failed);
    }
    std::string text = base64_encode(wrap_key->span(), Base64Form::standard);
    c->ok(text);
    // The base64 text is the wrap key in an ordinary string, which does not clear itself; it is
    // wiped after ok has read it.
    secure_wipe(text.data(), text.size());
  });
}

void biometric_clear(const std::shared_ptr<CommandCall>& call) {
  const auto user_id = call->args().text("userId");
  if (!call->args_ok()) return;

  call->spawn([user_id = *user_id](std::shared_ptr<CommandCall> c) -> asio::awaitable<void> {
    auto& app = c->app();
    const std::string identifier = app.context().identifier;
    if (!valid_user_id(user_id)) co_return c->fail(ErrorCode::invalid_input);
    const auto remove = [path = biometric_file_path(identifier, user_id)] {
      remove_biometric_file(path);
    };
    // The file goes first: if deleting the key does not complete, a later load already stops at
    // the missing file and shows no dialog.
    co_await app.runtime().run_blocking(remove);
    const auto hello = hello_for(app);
    const std::function<bool()> worker = [hello, identifier, user_id] {
      hello_delete_key(*hello, identifier, user_id);
      // The worker has to return a value of its declared type; the result is not used.
      return true;
    };
    co_await run_hello_worker<bool>(app.runtime(), hello, worker);
    c->ok();
  });
}

}  // namespace morvalen

/*
 * Lets the page read, write and delete secrets in two stores: named items in SealedStore, limited
 * to a short list of names, and per-account entries in CredentialStore, whose entry name is
 * derived from the account. Secrets cross to and from the page as standard base64 and are held
 * decoded in a SecureBuffer. Both get handlers finish in answer_secret; writes and deletes pass
 * the store's status to answer_status. Names and accounts are checked before an item or entry is
 * read or changed.
 */
#include "app/keychain_commands.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "common/base64.hpp"
#include "common/secure_buffer.hpp"
#include "secrets/credential_store.hpp"
#include "secrets/sealed_store.hpp"

namespace morvalen {
namespace {

// The page may reach these items: its tokens, and the secret of a pending passwords recovery
// by trusted contacts; the bridge's pairings are not its business.
constexpr std::array<std::string_view, 2> kPageItems = {"tokens", "space-recovery"};

// Exact, case-sensitive match: "tokens" passes, "Tokens" does not. Get, set and delete all go
// through it, so a name added to the list becomes readable, writable and deletable at once.
bool page_item(const std::string& name) {
  return std::find(kPageItems.begin(), kPageItems.end(), name) != kPageItems.end();
}

// The base64 text is the secret in another form; it is wiped once decoded.
std::optional<SecureBuffer> take_base64(const SecretString& text) {
  return base64_decode_secret(text, Base64Form::standard);
}

// Answers the read item or entry as padded base64, or null when there is none.
void answer_secret(CommandCall& call, Status status, std::optional<SecureBuffer>& value) {
  // The status is looked at first, so a failed read is reported as an error and null is left to
  // mean that nothing is stored.
  if (const auto code = status_error(status)) return call.fail(*code);
  if (!value) return call.ok(nullptr);
  std::string text = base64_encode(value->span(), Base64Form::standard);
  // Passed without std::move so that text still owns its characters when the wipe below runs; a
  // moved-from string could report size zero and leave nothing to wipe.
  call.ok(text);
  secure_wipe(text.data(), text.size());
  value->wipe();
}

}  // namespace

void keychain_available(const std::shared_ptr<CommandCall>& call) {
  auto store = call->state<SealedStore>();
  if (!store) return;
  call->ok(store->available());
}

void keychain_get(const std::shared_ptr<CommandCall>& call) {
  auto store = call->state<SealedStore>();
  if (!store) return;
  const auto name = call->args().text("name");
  if (!call->args_ok()) return;
  if (!page_item(*name)) return call->fail(ErrorCode::invalid_input);
  auto item = store->get(*name);
  answer_secret(*call, item.status, item.value);
}

void keychain_set(const std::shared_ptr<CommandCall>& call) {
  auto store = call->state<SealedStore>();
  if (!store) return;
  const auto name = call->args().text("name");
  const auto value = call->args().secret_text("value");
  if (!call->args_ok()) return;
  auto plain = take_base64(*value);
  // A bad value and a name off the list give the same error. The null test also guards
  // plain->span() below.
  if (!plain || !page_item(*name)) return call->fail(ErrorCode::invalid_input);
  call->answer_status(store->put(*name, plain->span()));
}

void keychain_delete(const std::shared_ptr<CommandCall>& call) {
  auto store = call->state<SealedStore>();
  if (!store) return;
  const auto name = call->args().text("name");
  if (!call->args_ok()) return;
  if (!page_item(*name)) return call->fail(ErrorCode::invalid_input);
  call->answer_status(store->remove(*name));
}

void secret_key_get(const std::shared_ptr<CommandCall>& call) {
  auto store = call->state<CredentialStore>();
  if (!store) return;
  const auto account = call->args().text("account");
  if (!call->args_ok()) return;
  const auto entry = secret_key_entry_name(*account);
  if (!entry) return call->fail(ErrorCode::invalid_input);
  auto read = store->get(*entry);
  answer_secret(*call, read.status, read.secret);
}

void secret_key_set(const std::shared_ptr<CommandCall>& call) {
  auto store = call->state<CredentialStore>();
  if (!store) return;
  const auto account = call->args().text("account");
  const auto value = call->args().secret_text("value");
  if (!call->args_ok()) return;
  // The value is checked before the account's entry name is formed.
  auto secret = take_base64(*value);
  // The null test must stay first, since the other two dereference secret. Exactly
  // kSecretKeyMaxBytes is accepted; an empty secret is refused, so removing an entry takes
  // secret_key_delete.
  if (!secret || secret->empty() || secret->size() > kSecretKeyMaxBytes) {
    return call->fail(ErrorCode::invalid_input);
  }
  const auto entry = secret_key_entry_name(*account);
  if (!entry) return call->fail(ErrorCode::invalid_input);
  call->answer_status(store->set(*entry, secret->span()));
}

void secret_key_delete(const std::shared_ptr<CommandCall>& call) {
  auto store = call->state<CredentialStore>();
  if (!store) return;
  const auto account = call->args().text("account");
  if (!call->args_ok()) return;
  const auto entry = secret_key_entry_name(*account);
  if (!entry) return call->fail(ErrorCode::invalid_input);
  call->answer_status(store->remove(*entry));
}

}  // namespace morvalen

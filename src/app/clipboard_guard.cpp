/*
 * Copies text to the clipboard for the page and later tells whether the clipboard still holds it,
 * keeping only a SHA-256 digest and an armed flag, not the text. clipboard_copy sets both; the
 * hold check compares the clipboard's present text with them, and clearing empties the clipboard
 * only on a match.
 */
#include "app/clipboard_guard.hpp"

#include <sodium.h>

#include <array>
#include <optional>

#include "common/utf8.hpp"

namespace morvalen {
namespace {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view text) {
  Digest d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return d;
}

}  // namespace

bool clipboard_text_acceptable(std::string_view text) {
  // The limit counts bytes, not characters: 43 three-byte characters make 129 bytes and are
  // refused.
  if (text.empty() || text.size() > 128) return false;
  // No increment here: the loop relies on next_utf8 moving i past each character.
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = next_utf8(text, i);
    if (!cp) return false;
    if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return true;
}

bool clipboard_guard_holds(ClipboardState& state, shell::Clipboard& clipboard) {
  bool armed;
  Digest digest;
  {
    std::lock_guard lock(state.mutex);  // never held while the clipboard is read
    armed = state.inner.armed;
    digest = state.inner.digest;
  }
  if (!armed) return false;
  const auto current = clipboard.text();
  if (!current || current->empty()) return false;
  const Digest now = sha256(*current);
  return sodium_memcmp(now.data(), digest.data(), now.size()) == 0;
}

void clipboard_guard_clear(ClipboardState& state, shell::Clipboard& clipboard) {
  if (clipboard_guard_holds(state, clipboard)) clipboard.clear();
  // Taken only after the hold check has released the same mutex. The guard is disarmed even when
  // the clipboard held other text.
  std::lock_guard lock(state.mutex);
  state.inner.armed = false;
}

void clipboard_copy(const std::shared_ptr<CommandCall>& call) {
  auto state = call->state<ClipboardState>();
  if (!state) return;
  const auto text = call->args().text("text");
  if (!call->args_ok()) return;
  if (!clipboard_text_acceptable(*text)) return call->fail(ErrorCode::invalid_input);
  // Arming comes after the write succeeds, so a failed copy leaves the earlier digest and flag as
  // they were.
  if (!call->app().clipboard().set_secret_text(*text)) return call->fail(ErrorCode::failed);
  const Digest digest = sha256(*text);
  {
    std::lock_guard lock(state->mutex);
    state->inner.armed = true;
    state->inner.digest = digest;
  }
  call->ok();
}

void clipboard_clear(const std::shared_ptr<CommandCall>& call) {
  auto state = call->state<ClipboardState>();
  if (!state) return;
  clipboard_guard_clear(*state, call->app().clipboard());
  call->ok();
}

void clipboard_holds(const std::shared_ptr<CommandCall>& call) {
  auto state = call->state<ClipboardState>();
  if (!state) return;
  call->ok(clipboard_guard_holds(*state, call->app().clipboard()));
}

}  // namespace morvalen

/*
 * Routes a command name from the shell to the function that carries it out. A constant table pairs
 * names with handlers, and invoke_dispatch scans it from the top, wraps the matched invocation in
 * a shared CommandCall and runs the handler on the calling thread. The handler answers through
 * that call; the return value tells the shell only whether the name was known.
 */
#include "app/dispatcher.hpp"

#include <array>

#include "app/biometric_commands.hpp"
#include "app/clipboard_guard.hpp"
#include "app/ext_bridge_commands.hpp"
#include "app/capture_commands.hpp"
#include "app/keychain_commands.hpp"
#include "app/navigation.hpp"
#include "app/platform_commands.hpp"
#include "app/presence_commands.hpp"
#include "app/quick_window.hpp"
#include "app/shortcuts.hpp"
#include "app/ssh_agent_commands.hpp"
#include "app/updater/update_commands.hpp"
#include "context/command_table.hpp"

namespace morvalen {
namespace {

// A row more than the count does not compile, but a row fewer does: the last element is then left
// with an empty name and a null handler, which an empty command name would match and call. Change
// the 55 together with the rows.
constexpr std::array<CommandBinding, 55> kBindings = {{
    {"keychain_available", keychain_available},
    {"keychain_get", keychain_get},
    {"keychain_set", keychain_set},
    {"keychain_delete", keychain_delete},
    {"secret_key_get", secret_key_get},
    {"secret_key_set", secret_key_set},
    {"secret_key_delete", secret_key_delete},
    {"biometric_available", biometric_available},
    {"biometric_save", biometric_save},
    {"biometric_load", biometric_load},
    {"biometric_clear", biometric_clear},
    {"presence_key_available", presence_key_available},
    {"presence_key_ensure", presence_key_ensure},
    {"presence_key_sign", presence_key_sign},
    {"presence_key_delete", presence_key_delete},
    {"verify_user_presence", verify_user_presence},
    {"clipboard_copy", clipboard_copy},
    {"clipboard_clear", clipboard_clear},
    {"clipboard_holds", clipboard_holds},
    {"capture_permission", capture_permission},
    {"capture_start", capture_start},
    {"capture_region", capture_region},
    {"capture_confirm", capture_confirm},
    {"capture_cancel", capture_cancel},
    {"capture_take", capture_take},
    {"shortcut_get", shortcut_get},
    {"shortcut_set", shortcut_set},
    {"passwords_shortcut_get", passwords_shortcut_get},
    {"passwords_shortcut_set", passwords_shortcut_set},
    {"session_state", session_state},
    {"passwords_state", passwords_state},
    {"quick_open", quick_open},
    {"quick_hide", quick_hide},
    {"quick_focus", quick_focus},
    {"quick_resize", quick_resize},
    {"main_show", main_show},
    {"open_external", open_external},
    {"platform_info", platform_info},
    {"update_check", update_check},
    {"update_status", update_status},
    {"update_install", update_install},
    {"ext_pairings", ext_pairings},
    {"ext_pair_answer", ext_pair_answer},
    {"ext_pairing_revoke", ext_pairing_revoke},
    {"ext_unlock_set_enabled", ext_unlock_set_enabled},
    {"ext_signin_set_enabled", ext_signin_set_enabled},
    {"ext_unlock_keys", ext_unlock_keys},
    {"ext_signin_answer", ext_signin_answer},
    {"ssh_agent_status", ssh_agent_status},
    {"ssh_agent_set_enabled", ssh_agent_set_enabled},
    {"ssh_agent_unlocked", ssh_agent_unlocked},
    {"ssh_agent_list_answer", ssh_agent_list_answer},
    {"ssh_agent_approve_answer", ssh_agent_approve_answer},
    {"ssh_agent_sign_answer", ssh_agent_sign_answer},
    {"ssh_agent_answer_both", ssh_agent_answer_both},
}};

}  // namespace

// The span points into a table with static storage, so callers may keep it.
std::span<const CommandBinding> command_bindings() { return kBindings; }

bool invoke_dispatch(shell::AppHandle& app, shell::Invocation invocation) {
  // A view into invocation.command, so it must not be read once the invocation has been moved into
  // the call.
  const std::string_view name = invocation.command;
  for (const auto& binding : kBindings) {
    if (binding.name.size() == name.size() && binding.name == name) {
      // Shared ownership is required: CommandCall::spawn uses shared_from_this, which throws
      // std::bad_weak_ptr on an object no shared_ptr owns.
      auto call = std::make_shared<CommandCall>(app, std::move(invocation));
      binding.handler(call);
      return true;
    }
  }
  return false;
}

}  // namespace morvalen

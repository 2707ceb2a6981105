/*
 * Holds the fixed list of commands, each with its mode and the windows granted it, and looks them
 * up by name. A grant is checked by finding the row and masking its windows with window_mask of
 * the label; a zero result means no. The table is constant static data, so the spans and pointers
 * handed out stay valid for the whole run.
 */
#include "context/command_table.hpp"

#include <array>

namespace morvalen {
namespace {

constexpr CommandMode M = CommandMode::main;
constexpr CommandMode T = CommandMode::task;
constexpr std::uint8_t W = kWindowMain;
constexpr std::uint8_t Q = kWindowQuick;
constexpr std::uint8_t C = kWindowCapture;

// The size must equal the number of rows. More than 55 rows do not compile, but fewer leave zeroed
// rows at the end, and find_command would return one for an empty name.
constexpr std::array<CommandInfo, 55> kTable = {{
    {"keychain_available", M, W},
    {"keychain_get", M, W},
    {"keychain_set", M, W},
    {"keychain_delete", M, W},
    {"secret_key_get", M, W},
    {"secret_key_set", M, W},
    {"secret_key_delete", M, W},
    {"biometric_available", T, W},
    {"biometric_save", T, W},
    {"biometric_load", T, W},
    {"biometric_clear", T, W},
    {"presence_key_available", T, W},
    {"presence_key_ensure", T, W},
    {"presence_key_sign", T, W},
    {"presence_key_delete", T, W},
    {"verify_user_presence", T, W},
    {"clipboard_copy", M, W},
    {"clipboard_clear", M, W},
    {"clipboard_holds", M, W},
    {"capture_permission", M, W},
    {"capture_start", T, W},
    {"capture_region", T, C},
    {"capture_confirm", M, C},
    {"capture_cancel", M, C},
    {"capture_take", M, W},
    {"shortcut_get", M, W},
    {"shortcut_set", M, W},
    {"passwords_shortcut_get", M, W},
    {"passwords_shortcut_set", M, W},
    {"session_state", M, W},
    {"passwords_state", M, W},
    {"quick_open", M, W},
    {"quick_hide", M, Q},
    {"quick_focus", M, Q},
    {"quick_resize", M, Q},
    {"main_show", M, Q},
    {"open_external", M, W},
    {"platform_info", M, W | C | Q},
    {"update_check", T, W},
    {"update_status", M, W},
    {"update_install", M, W},
    {"ext_pairings", M, W},
    {"ext_pair_answer", M, W},
    {"ext_pairing_revoke", M, W},
    {"ext_unlock_set_enabled", M, W},
    {"ext_signin_set_enabled", M, W},
    {"ext_unlock_keys", M, W},
    {"ext_signin_answer", M, W},
    {"ssh_agent_status", M, W},
    {"ssh_agent_set_enabled", T, W},
    {"ssh_agent_unlocked", M, W},
    {"ssh_agent_list_answer", M, W},
    {"ssh_agent_approve_answer", M, W},
    {"ssh_agent_sign_answer", M, W},
    {"ssh_agent_answer_both", M, W},
}};

}  // namespace

std::span<const CommandInfo> command_table() { return kTable; }

const CommandInfo* find_command(std::string_view name) {
  for (const auto& info : kTable) {
    // The first exact, case-sensitive match wins, so a repeated name would hide the later row.
    if (info.name == name) return &info;
  }
  return nullptr;
}

std::uint8_t window_mask(std::string_view label) {
  if (label == "main") return kWindowMain;
  if (label == "quick") return kWindowQuick;
  if (label == "capture") return kWindowCapture;
  // No bit is set, so masking any row with it gives 0.
  return 0;
}

}  // namespace morvalen

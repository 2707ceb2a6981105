/*
 * Keeps the main and passwords shortcuts registered with the shell and in step with the saved
 * settings. ShortcutHolder has the text of what is registered now, each slot under its own mutex,
 * while the settings file has what the user prefers; the two differ when a registration was
 * refused or passwords are unavailable. The setters change the registration first and save only if
 * that succeeded. passwords_state registers or drops the passwords shortcut as availability
 * changes, and g_passwords_id lets the shortcut handler tell the two apart.
 */
#include "app/shortcuts.hpp"

#include <atomic>

#include "app/accelerator.hpp"
#include "app/main_window.hpp"
#include "app/quick_window.hpp"
#include "app/settings.hpp"
#include "app/states.hpp"

namespace morvalen {
namespace {

// Zero while no passwords shortcut is registered. Atomic, so a key press can read it without
// taking passwords_mutex.
std::atomic<std::uint32_t> g_passwords_id{0};

// What each shortcut does, where the desktop lists the program's shortcuts.
constexpr const char* kMainDescription = "Búsqueda rápida de Códigos";
constexpr const char* kPasswordsDescription = "Búsqueda rápida de Contraseñas";

// No text and unreadable text both give nullopt, so a caller that must tell them apart checks the
// text first.
std::optional<Accelerator> parsed(const std::optional<std::string>& text, const char* description = kMainDescription) {
  auto accel = text ? parse_accelerator(*text) : std::nullopt;
  if (accel) accel->hotkey.description = description;
  return accel;
}

std::optional<Accelerator> parsed_passwords(const std::optional<std::string>& text) {
  return parsed(text, kPasswordsDescription);
}

shell::Json text_or_null(const std::optional<std::string>& text) {
  return text ? shell::Json(*text) : shell::Json(nullptr);
}

// How the registered shortcut reaches the user: from every program (said by saying nothing),
// through the desktop (with the trigger the desktop gave it, in the accelerator grammar where
// it reads so), or only while a window of this program has the focus.
void add_reach(shell::AppHandle& app, const std::optional<Accelerator>& registered, shell::Json& out) {
  const auto status = registered ? app.hotkey_status(registered->hotkey) : shell::HotkeyStatus{};
  switch (status.reach) {
    case shell::HotkeyReach::global:
      return;
    case shell::HotkeyReach::window:
      out["reach"] = "window";
      return;
    case shell::HotkeyReach::desktop:
      out["reach"] = "desktop";
      break;
  }
  // A trigger outside the accelerator grammar leaves "trigger" null while "triggerText" still has
  // the desktop's wording. Without a trigger both are null.
  const auto ours = status.trigger ? accelerator_from_trigger(*status.trigger) : std::nullopt;
  out["trigger"] = text_or_null(ours);
  out["triggerText"] = text_or_null(status.trigger);
}


}  // namespace

std::uint32_t passwords_shortcut_id() { return g_passwords_id.load(); }

Status register_shortcut(shell::AppHandle& app, std::string_view text) {
  const auto accel = parsed(std::string(text));
  if (!accel) return to_status(ErrorCode::invalid_input);
  // Unreadable text was refused above as invalid input; a conflict here means the shell did not
  // accept the combination.
  return app.register_hotkey(accel->hotkey) ? kStatusOk : to_status(ErrorCode::conflict);
}

void register_main_shortcut_at_start(shell::AppHandle& app) {
  auto holder = app.states().get<ShortcutHolder>();
  if (!holder) return;
  const std::string wanted = preferred_main_shortcut(load_settings());
  if (register_shortcut(app, wanted) != kStatusOk) return;  // no shortcut, no message
  // The slot is filled only after a successful registration, so an empty slot tells shortcut_get
  // that no main shortcut is active.
  std::lock_guard lock(holder->main_mutex);
  holder->main = wanted;
}

void shortcut_get(const std::shared_ptr<CommandCall>& call) {
  auto holder = call->state<ShortcutHolder>();
  if (!holder) return;
  std::optional<std::string> current;
  {
    std::lock_guard lock(holder->main_mutex);
    current = holder->main;
  }
  // "accelerator" is what is registered now and "preferred" what the settings ask for; after a
  // refused start the first is null and the second is not.
  shell::Json out{{"accelerator", text_or_null(current)}, {"preferred", preferred_main_shortcut(load_settings())}};
  add_reach(call->app(), parsed(current), out);
  call->ok(std::move(out));
}

void shortcut_set(const std::shared_ptr<CommandCall>& call) {
  auto holder = call->state<ShortcutHolder>();
  if (!holder) return;
  const auto text = call->args().text("accelerator");
  if (!call->args_ok()) return;
  const auto wanted = parsed(*text);
  if (!wanted) return call->fail(ErrorCode::invalid_input);
  // The passwords shortcut's id is compared before anything is unregistered, so this refusal
  // leaves the main shortcut working.
  if (wanted->hotkey.id == passwords_shortcut_id()) return call->fail(ErrorCode::conflict);
  auto& app = call->app();
  // Held across the whole swap, so two calls cannot both replace the same old shortcut.
  std::unique_lock lock(holder->main_mutex);
  const auto previous = parsed(holder->main);
  if (previous) {
    // Another spelling of the same combination ends here: neither the slot nor the file changes.
    if (previous->same_combination(*wanted)) return call->ok();
    app.unregister_hotkey(previous->hotkey);
  }
  if (!app.register_hotkey(wanted->hotkey)) {
    // Tries to bring the old shortcut back. The slot still has its text, since it is overwritten
    // only after success.
    if (previous) app.register_hotkey(previous->hotkey);
    return call->fail(ErrorCode::conflict);
  }
  holder->main = *text;
  // Reading and writing the file needs no lock on the slot, so others are not kept waiting for the
  // disk.
  lock.unlock();
  Settings settings = load_settings();
  settings.shortcut = *text;
  call->answer_status(save_settings(settings));
}

void passwords_shortcut_get(const std::shared_ptr<CommandCall>& call) {
  auto holder = call->state<ShortcutHolder>();
  auto flag = holder ? call->state<PasswordsFlag>() : nullptr;
  if (!flag) return;
  std::optional<std::string> current;
  {
    std::lock_guard lock(holder->passwords_mutex);
    current = holder->passwords;
  }
  shell::Json out{{"accelerator", text_or_null(current)},
                  {"preferred", text_or_null(preferred_passwords_shortcut(load_settings()))},
                  {"available", flag->available.load()}};
  add_reach(call->app(), parsed_passwords(current), out);
  call->ok(std::move(out));
}

void passwords_shortcut_set(const std::shared_ptr<CommandCall>& call) {
  auto holder = call->state<ShortcutHolder>();
  auto flag = holder ? call->state<PasswordsFlag>() : nullptr;
  if (!flag) return;
  const auto text = call->args().text_or_null("accelerator");
  if (!call->args_ok()) return;
  std::optional<Accelerator> wanted;
  // Null and "" both mean no passwords shortcut, so wanted stays empty and is not an error.
  if (*text && !(*text)->empty()) {
    wanted = parsed_passwords(**text);
    if (!wanted) return call->fail(ErrorCode::invalid_input);
  }
  auto& app = call->app();
  if (wanted) {
    std::optional<std::string> main_text;
    {
      // The main text is copied and its mutex released before passwords_mutex is taken, so the two
      // are never held together and cannot deadlock.
      std::lock_guard lock(holder->main_mutex);
      main_text = holder->main;
    }
    const auto main = parsed(main_text);
    if (main && main->same_combination(*wanted)) return call->fail(ErrorCode::conflict);
  }
  // While passwords are unavailable only the preference is saved; passwords_state registers it
  // once they become available.
  if (flag->available.load()) {
    std::lock_guard lock(holder->passwords_mutex);
    const auto old = parsed_passwords(holder->passwords);
    bool register_new = false;
    if (!old) {
      if (wanted) {
        g_passwords_id = 0;
        register_new = true;
      }
    } else if (!wanted || !old->same_combination(*wanted)) {
      app.unregister_hotkey(old->hotkey);
      // Cleared with the registration, so the id never names a shortcut that has been removed. A
      // new id is stored only after its registration succeeds.
      g_passwords_id = 0;
      if (!wanted) holder->passwords.reset();
      register_new = wanted.has_value();
    }
    if (register_new) {
      if (app.register_hotkey(wanted->hotkey)) {
        g_passwords_id = wanted->hotkey.id;
        holder->passwords = **text;
      } else {
        // On a refusal the old shortcut is tried again; if that fails too, the slot is emptied to
        // match. Either way the return comes before the save, so the file keeps its earlier
        // choice.
        if (old && app.register_hotkey(old->hotkey)) {
          g_passwords_id = old->hotkey.id;  // the slot keeps the old text
        } else {
          holder->passwords.reset();
        }
        return call->fail(ErrorCode::conflict);
      }
    }
  }
  Settings settings = load_settings();
  // Removal is saved as "", because an unset value would bring the default back on the next load.
  settings.passwords_shortcut = wanted ? **text : std::string();
  call->answer_status(save_settings(settings));
}

void session_state(const std::shared_ptr<CommandCall>& call) {
  auto flag = call->state<SessionFlag>();
  if (!flag) return;
  const auto unlocked = call->args().boolean("unlocked");
  if (!call->args_ok()) return;
  flag->unlocked = *unlocked;
  // Locking hides the window only if it last showed codes; the passwords space follows
  // passwords_state.
  if (!*unlocked && current_quick_space() == QuickSpace::codes) hide_quick_window(call->app());
  call->ok();
}

void passwords_state(const std::shared_ptr<CommandCall>& call) {
  auto flag = call->state<PasswordsFlag>();
  auto holder = flag ? call->state<ShortcutHolder>() : nullptr;
  if (!holder) return;
  const auto available = call->args().boolean("available");
  const auto unlocked = call->args().boolean("unlocked");
  if (!call->args_ok()) return;
  auto& app = call->app();
  flag->unlocked = *unlocked;
  // Passwords must be both available and unlocked to stay on screen. The shortcut depends on
  // availability alone, so while they are locked a press can still ask the page to unlock them.
  if (!(*available && *unlocked) && current_quick_space() == QuickSpace::passwords) hide_quick_window(app);
  flag->available = *available;

  const std::optional<std::string> wanted_text =
      *available ? preferred_passwords_shortcut(load_settings()) : std::nullopt;
  std::optional<std::string> main_text;
  {
    std::lock_guard lock(holder->main_mutex);
    main_text = holder->main;
  }
  std::lock_guard lock(holder->passwords_mutex);
  // Repeated reports with the same outcome stop here and leave the registration alone. The texts
  // are compared, so another spelling of the same combination is registered afresh.
  if (wanted_text == holder->passwords) return call->ok();
  if (const auto old = parsed_passwords(holder->passwords)) app.unregister_hotkey(old->hotkey);
  holder->passwords.reset();
  g_passwords_id = 0;
  const auto wanted = parsed_passwords(wanted_text);
  const auto main = parsed(main_text);
  // A clash with the main shortcut or a refusal by the shell leaves the slot empty, and the call
  // still answers ok. As the slot then differs from the wanted text, the next report tries again.
  if (wanted && !(main && main->same_combination(*wanted)) && app.register_hotkey(wanted->hotkey)) {
    g_passwords_id = wanted->hotkey.id;
    holder->passwords = wanted_text;
  }
  call->ok();
}

}  // namespace morvalen

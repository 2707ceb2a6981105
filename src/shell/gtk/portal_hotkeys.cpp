// Global shortcuts in a Wayland session, through the desktop portal's GlobalShortcuts: the
// program asks for its shortcuts with the triggers it would like, the desktop lets the user
// confirm or change them, and tells the program when one fires. A session binds once, so
// every change of the set binds it anew in a new session.
#include <gio/gio.h>

#include <map>
#include <memory>

#include "platform/linux/portal.hpp"
#include "shell/gtk/desktop_services.hpp"

namespace morvalen::shell::gtk {
namespace {

constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// The desktop's dialog waits for the user.
constexpr int kRequestTimeoutMs = 300000;
// Marks the shortcuts of this program; hotkey_id takes the same prefix off again, so the two must
// agree.
constexpr std::string_view kIdPrefix = "morvalen-";

// The portal's name of a hotkey: one per combination, so that a new accelerator is a new
// shortcut to the desktop, offered with its own trigger.
std::string shortcut_id(std::uint32_t id) { return std::string(kIdPrefix) + std::to_string(id); }

// The reverse of shortcut_id: "morvalen-42" leaves "42", which is read as 4 and then 4 * 10 + 2 =
// 42. A name without the prefix, without digits or with another character in it gives nullopt, and
// callers skip it.
std::optional<std::uint32_t> hotkey_id(std::string_view shortcut) {
  if (!shortcut.starts_with(kIdPrefix)) return std::nullopt;
  std::uint32_t id = 0;
  const auto digits = shortcut.substr(kIdPrefix.size());
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return id;
}

// "session_handle" came as a text in the first portals and as an object path since.
std::string session_from(GVariant* results) {
  // An empty result stands for no session, whether the results are null, the key is missing or its
  // type is another one.
  GVariant* v = results ? g_variant_lookup_value(results, "session_handle", nullptr) : nullptr;
  std::string out;
  if (v && (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))) {
    out = g_variant_get_string(v, nullptr);
  }
  // The lookup returned a reference of its own; out already holds a copy of the text.
  if (v) g_variant_unref(v);
  return out;
}

// Keeps the wanted set apart from what the desktop granted. grab and release only edit wanted_ and
// schedule an idle call; bind then opens a session, bind_in sends the whole set to it,
// read_triggers notes the answer and done ends the round. At most one round runs at a time,
// guarded by busy_, and a change made meanwhile sets dirty_ for one more.
class PortalHotkeys final : public Hotkeys {
 public:
  // Takes over the caller's reference to bus and gives it back in the destructor.
  PortalHotkeys(GDBusConnection* bus, HotkeyHandler on_key, std::string app_id)
      : bus_(bus), on_key_(std::move(on_key)), app_id_(std::move(app_id)) {
    for (const char* member : {"Activated", "Deactivated", "ShortcutsChanged"}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, platform::portal::kBus, kShortcuts, member,
                                                                  platform::portal::kPath, nullptr,
                                                                  G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr));
    }
  }

  ~PortalHotkeys() override {
    *alive_ = false;
    // The signals carry a bare this pointer, as does the idle call below, so both must be cut off
    // before the object goes. Portal requests still under way are covered by alive_ instead.
    for (const guint s : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, s);
    close_session();
    if (idle_ != 0) g_source_remove(idle_);
    g_object_unref(bus_);
  }

  // True means that the wish is noted, not that the desktop granted it: the binding happens later,
  // and status shows the trigger once there is one.
  bool grab(const Hotkey& hotkey) override {
    if (wanted_.count(hotkey.id) != 0) return false;  // this program holds it already
    wanted_[hotkey.id] = hotkey;
    schedule();
    return true;
  }

  bool release(const Hotkey& hotkey) override {
    if (wanted_.erase(hotkey.id) == 0) return false;
    triggers_.erase(hotkey.id);
    schedule();
    return true;
  }

  // No trigger is reported both while a bind is still unanswered and when the desktop listed the
  // shortcut without one.
  HotkeyStatus status(const Hotkey& hotkey) const override {
    const auto it = triggers_.find(hotkey.id);
    return {HotkeyReach::desktop, it == triggers_.end() ? std::nullopt : it->second};
  }

 private:
  // Changes made in one turn of the loop (the two shortcuts at start) bind together.
  void schedule() {
    // One pending idle call is enough, since bind reads the whole of wanted_ when it runs.
    if (idle_ != 0) return;
    idle_ = g_idle_add(
        [](gpointer self) -> gboolean {
          auto* h = static_cast<PortalHotkeys*>(self);
          // Cleared before bind because the source ends with this call; a stale id would block
          // later schedules and be removed a second time in the destructor.
          h->idle_ = 0;
          h->bind();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void close_session() {
    if (session_.empty()) return;
    // Nobody waits for the answer. Clearing session_ right away makes on_signal drop whatever
    // still arrives for the old session.
    g_dbus_connection_call(bus_, platform::portal::kBus, session_.c_str(), kSession, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    session_.clear();
  }

  void bind() {
    if (busy_) {
      dirty_ = true;  // bound again once the running bind ends
      return;
    }
    close_session();
    // The old triggers ended with their session, so status reports none until the new one is
    // answered.
    triggers_.clear();
    // With nothing wanted, closing the old session was all there was to do.
    if (wanted_.empty()) return;
    busy_ = true;
    if (!registered_) {
      // A program outside a sandbox tells the portal who it is; older portals know no such call.
      registered_ = true;
      // Sent once per object and without a callback, so a portal that lacks the call changes
      // nothing here. It goes out before CreateSession on the same connection.
      g_dbus_connection_call(bus_, platform::portal::kBus, platform::portal::kPath,
                             "org.freedesktop.host.portal.Registry", "Register",
                             g_variant_new("(sa{sv})", app_id_.c_str(), nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                             nullptr, nullptr, nullptr);
    }
    const std::string token = platform::portal::token("morvalen_shortcuts_");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // The same token is handed to request below, which ties the portal's answer to this call.
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(platform::portal::token("morvalen_").c_str()));
    // The answer may come after this object is gone. The lambda holds only a weak pointer, which
    // expires with alive_, and tests it before touching any member.
    std::weak_ptr<bool> alive = alive_;
    platform::portal::request(
        bus_, kShortcuts, "CreateSession", g_variant_new("(a{sv})", &options), token,
        [this, alive](int response, GVariant* results) {
          if (alive.expired()) return;
          // A response other than 0 means that the request was refused or failed. The round then
          // ends without a session, while wanted_ keeps its entries for the next bind.
          const std::string session = response == 0 ? session_from(results) : std::string();
          if (session.empty()) return done();
          session_ = session;
          bind_in(session);
        },
        kRequestTimeoutMs);
  }

  void bind_in(const std::string& session) {
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& [id, hotkey] : wanted_) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      // A hotkey without a description is shown to the user by its trigger text.
      const std::string description = hotkey.description.empty() ? portal_trigger(hotkey) : hotkey.description;
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(description.c_str()));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(portal_trigger(hotkey).c_str()));
      // Adding the builder by pointer ends and empties it, so each turn of the loop starts a fresh
      // one.
      g_variant_builder_add(&shortcuts, "(sa{sv})", shortcut_id(id).c_str(), &props);
    }
    const std::string token = platform::portal::token("morvalen_bind_");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    std::weak_ptr<bool> alive = alive_;
    platform::portal::request(
        bus_, kShortcuts, "BindShortcuts",
        g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options), token,
        [this, alive, session](int response, GVariant* results) {
          if (alive.expired()) return;
          // Triggers are read only for the current session, but done runs either way: otherwise
          // busy_ would stay set and no later change would be bound.
          if (response == 0 && session == session_) read_triggers(results);
          done();
        },
        kRequestTimeoutMs);
  }

  void done() {
    // busy_ has to fall before bind is called, or bind would only set dirty_ again. Three changes
    // during one round lead to a single further round.
    busy_ = false;
    if (dirty_) {
      dirty_ = false;
      bind();
    }
  }

  // The triggers the desktop gave, as it describes them; a shortcut it left out has none.
  void read_triggers(GVariant* results) {
    GVariant* list = results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
    if (list == nullptr) return;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* name = nullptr;
    GVariant* props = nullptr;
    // The name is borrowed from the list, while props is a new reference on each turn and is
    // released at its end.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &name, &props)) {
      const auto id = hotkey_id(name);
      const gchar* trigger = nullptr;
      // A hotkey released while the request was running is no longer wanted, so its trigger is not
      // stored.
      if (id && wanted_.count(*id) != 0) {
        if (g_variant_lookup(props, "trigger_description", "&s", &trigger) && trigger[0] != '\0') {
          triggers_[*id] = std::string(trigger);
        } else {
          triggers_[*id] = std::nullopt;
        }
      }
      g_variant_unref(props);
    }
    g_variant_unref(list);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* params, gpointer self) {
    auto* h = static_cast<PortalHotkeys*>(self);
    const std::string_view m(member);
    if (m == "ShortcutsChanged") {
      // The type is checked first because g_variant_get requires a value that matches its format.
      if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
      const gchar* session = nullptr;
      GVariant* list = nullptr;
      g_variant_get(params, "(&o@a(sa{sv}))", &session, &list);
      if (h->session_ == session) {
        // The list is wrapped in a dictionary shaped like the BindShortcuts results, so that
        // read_triggers serves both.
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&results, "{sv}", "shortcuts", list);
        GVariant* wrapped = g_variant_ref_sink(g_variant_builder_end(&results));
        h->read_triggers(wrapped);
        g_variant_unref(wrapped);
      }
      g_variant_unref(list);
      return;
    }
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* shortcut = nullptr;
    g_variant_get(params, "(&o&st@a{sv})", &session, &shortcut, nullptr, nullptr);
    // A signal from a session already closed, or one that arrives between two sessions, is
    // dropped.
    if (h->session_.empty() || h->session_ != session) return;
    const auto id = hotkey_id(shortcut);
    // The handler gets true for Activated and false for Deactivated.
    if (id && h->wanted_.count(*id) != 0) h->on_key_(*id, m == "Activated");
  }

  GDBusConnection* bus_;
  HotkeyHandler on_key_;
  std::string app_id_;
  // Owned here alone; the request callbacks hold weak pointers to it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<guint> subscriptions_;
  std::map<std::uint32_t, Hotkey> wanted_;
  std::map<std::uint32_t, std::optional<std::string>> triggers_;
  std::string session_;
  guint idle_ = 0;
  bool busy_ = false;
  bool dirty_ = false;
  bool registered_ = false;
};

}  // namespace

// Returns nullptr when there is no session bus or the portal does not offer GlobalShortcuts, and
// gives back the bus reference in the second case.
std::unique_ptr<Hotkeys> make_portal_hotkeys(HotkeyHandler on_key, const std::string& app_id) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  if (!platform::portal::offers(bus, kShortcuts)) {
    g_object_unref(bus);
    return nullptr;
  }
  // The reference to bus passes to the new object.
  return std::make_unique<PortalHotkeys>(bus, std::move(on_key), app_id);
}

}  // namespace morvalen::shell::gtk

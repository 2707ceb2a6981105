#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "platform/session_events.hpp"

namespace morvalen::platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kAutoSessionPath = "/org/freedesktop/login1/session/auto";

bool logind_missing(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// A synchronous call to logind; null on failure, with the error kept in *error.
GVariant* call_logind(GDBusConnection* bus, const char* path, const char* iface, const char* method,
                      GVariant* args, const char* reply_type, GError** error) {
  return g_dbus_connection_call_sync(bus, kLogind, path, iface, method, args,
                                     G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1,
                                     nullptr, error);
}

class LogindSessionEvents final : public SessionEvents {
 public:
  LogindSessionEvents() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

  ~LogindSessionEvents() override {
    release_inhibitor();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void run(const Handler& on_event) override {
    // Signals of the connection made here are dispatched in this context, on this thread.
    g_main_context_push_thread_default(context_);
    handler_ = &on_event;
    watch();
    handler_ = nullptr;
    g_main_context_pop_thread_default(context_);
  }

  void stop() override {
    // Queued into the loop's context, so a stop before run still ends the run.
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop_), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  }

 private:
  void watch() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
      g_clear_error(&error);
      return;
    }
    // A private connection: closing it at the end leaves the process's shared one alone.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus_ == nullptr) {
      g_clear_error(&error);
      return;
    }
    bool missing = false;
    const std::string session = session_path(missing);
    if (!missing) {
      const gulong closed = g_signal_connect(bus_, "closed", G_CALLBACK(on_closed), loop_);
      const guint sleep_sub = g_dbus_connection_signal_subscribe(
          bus_, kLogind, kManager, "PrepareForSleep", kManagerPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, this, nullptr);
      // Without a session only suspend is seen.
      const guint lock_sub = session.empty()
                                 ? 0
                                 : g_dbus_connection_signal_subscribe(
                                       bus_, kLogind, kSession, "Lock", session.c_str(), nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_lock, this, nullptr);
      // Taken after subscribing, so no PrepareForSleep falls between the two.
      take_inhibitor();
      g_main_loop_run(loop_);
      if (lock_sub != 0) g_dbus_connection_signal_unsubscribe(bus_, lock_sub);
      g_dbus_connection_signal_unsubscribe(bus_, sleep_sub);
      g_signal_handler_disconnect(bus_, closed);
      release_inhibitor();
    }
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
  }

  // The object path of this process's session; empty when there is none. Sets missing
  // when logind is not on the bus at all.
  std::string session_path(bool& missing) {
    GError* error = nullptr;
    GVariant* reply =
        call_logind(bus_, kManagerPath, kManager, "GetSessionByPID",
                    g_variant_new("(u)", static_cast<guint32>(getpid())), "(o)", &error);
    if (reply == nullptr) {
      missing = logind_missing(error);
      g_clear_error(&error);
      if (missing) return {};
      // Started outside a session (a user service): logind's "auto" session is then
      // the user's display session. Signals carry the real path, so resolve its id.
      reply = call_logind(bus_, kAutoSessionPath, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", kSession, "Id"), "(v)", &error);
      if (reply == nullptr) {
        g_clear_error(&error);
        return {};
      }
      GVariant* id = nullptr;
      g_variant_get(reply, "(v)", &id);
      g_variant_unref(reply);
      reply = nullptr;
      if (g_variant_is_of_type(id, G_VARIANT_TYPE_STRING)) {
        reply = call_logind(bus_, kManagerPath, kManager, "GetSession",
                            g_variant_new("(s)", g_variant_get_string(id, nullptr)), "(o)", &error);
        g_clear_error(&error);
      }
      g_variant_unref(id);
      if (reply == nullptr) return {};
    }
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string result = path;
    g_variant_unref(reply);
    return result;
  }

  void take_inhibitor() {
    if (inhibitor_ >= 0) return;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, kLogind, kManagerPath, kManager, "Inhibit",
        g_variant_new("(ssss)", "sleep", "Morvalen", "Locking the vault before sleep", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fds, nullptr, &error);
    if (reply == nullptr) {
      // Refused: the lock still runs, though the system may sleep before it is done.
      g_clear_error(&error);
      return;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    if (fds != nullptr) {
      inhibitor_ = g_unix_fd_list_get(fds, index, nullptr);  // a close-on-exec copy
      g_object_unref(fds);
    }
  }

  void release_inhibitor() {
    if (inhibitor_ < 0) return;
    close(inhibitor_);
    inhibitor_ = -1;
  }

  void deliver(SessionEvent event) {
    if (handler_ != nullptr) (*handler_)(event);
  }

  static void on_lock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant*, gpointer self) {
    static_cast<LogindSessionEvents*>(self)->deliver(SessionEvent::screen_locked);
  }

  static void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant* params, gpointer data) {
    auto* self = static_cast<LogindSessionEvents*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(params, "(b)", &sleeping);
    if (sleeping) {
      self->deliver(SessionEvent::suspend);
      // The lock has run: the system may sleep now.
      self->release_inhibitor();
    } else {
      self->take_inhibitor();  // for the next sleep
    }
  }

  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  const Handler* handler_ = nullptr;
  int inhibitor_ = -1;
};

}  // namespace

std::unique_ptr<SessionEvents> make_logind_session_events() {
  return std::make_unique<LogindSessionEvents>();
}

}  // namespace morvalen::platform

/*
 * Turns a portal call, whose answer arrives later as a D-Bus signal, into one callback or one
 * blocking wait. Each request has one shared state, held by the signal subscription, the timer and
 * the pending method reply. Whichever of them settles the request first runs the callback, and the
 * others then find it finished. The blocking form runs the same machinery on a private main
 * context until the callback has fired. A caller makes a token first, puts it in the options and
 * passes the same token along, because the signal path is computed from it.
 */
#include "platform/linux/portal.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>

namespace morvalen::platform::portal {
namespace {

constexpr const char* kRequest = "org.freedesktop.portal.Request";

// The portal names a request after the caller's unique name (":1.42" gives "1_42") and the token.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) : "";
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  // With the unique name ":1.42" and the token "t1" this gives
  // "/org/freedesktop/portal/desktop/request/1_42/t1".
  return std::string(kPath) + "/request/" + sender + "/" + token;
}

// The state of one open request. It takes no lock: the signal, the timer and the reply are all
// dispatched by the main context that was the thread's default when the request was made. The bus
// pointer is borrowed, so the connection has to outlive the request.
struct Pending {
  GDBusConnection* bus = nullptr;
  Done done;
  std::string path;
  guint subscription = 0;
  GSource* timer = nullptr;
  bool finished = false;

  // Settles the request once; later calls return at once. The subscription and timer are taken
  // down before the callback runs, which also releases the references they hold on this object.
  void finish(int response, GVariant* results) {
    if (finished) return;
    finished = true;
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
    subscription = 0;
    if (timer != nullptr) {
      g_source_destroy(timer);
      g_source_unref(timer);
      timer = nullptr;
    }
    // Moved out so that whatever the callback captured is freed on return, even if a late method
    // reply still holds this object.
    auto cb = std::move(done);
    cb(response, results);
  }
};

using Shared = std::shared_ptr<Pending>;

void release_shared(gpointer data) { delete static_cast<Shared*>(data); }

void subscribe(const Shared& pending, const std::string& path) {
  // A second call moves the request to another path, so the old subscription goes first.
  if (pending->subscription != 0) g_dbus_connection_signal_unsubscribe(pending->bus, pending->subscription);
  pending->path = path;
  // The Shared copy keeps the request alive while the subscription lasts.
  auto* self = new Shared(pending);
  pending->subscription = g_dbus_connection_signal_subscribe(
      pending->bus, kBus, kRequest, "Response", pending->path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        // A copy, not a reference: finish() unsubscribes, which can free the Shared behind data
        // while this handler is still running.
        const Shared p = *static_cast<Shared*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return p->finish(-1, nullptr);
        guint32 response = 2;
        GVariant* results = nullptr;
        g_variant_get(params, "(u@a{sv})", &response, &results);
        // Unknown codes count as "ended otherwise": a 7 is reported as 2.
        p->finish(response > 2 ? 2 : static_cast<int>(response), results);
        // The dictionary is released right after the callback, so a callback that keeps it must
        // take its own reference.
        g_variant_unref(results);
      },
      self, release_shared);
}

}  // namespace

std::string token(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  // In process 4242 the first token for the prefix "a_" is "a_4242_1". The atomic counter keeps
  // tokens distinct across threads.
  return std::string(prefix) + std::to_string(static_cast<unsigned>(getpid())) + "_" + std::to_string(++counter);
}

bool offers(GDBusConnection* bus, const char* iface, int timeout_ms) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kBus, kPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", iface, "version"), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  // An error and a timeout both count as not offered.
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

void request(GDBusConnection* bus, const char* iface, const char* method, GVariant* args, const std::string& token,
             Done done, int timeout_ms) {
  auto pending = std::make_shared<Pending>();
  pending->bus = bus;
  pending->done = std::move(done);
  // Subscribed before the call, so an answer that comes at once is not missed.
  subscribe(pending, request_path(bus, token));
  pending->timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
  g_source_set_callback(
      pending->timer,
      [](gpointer data) -> gboolean {
        const Shared p = *static_cast<Shared*>(data);
        // Nobody answered: the dialog, if one is open, goes away with the request.
        g_dbus_connection_call(p->bus, kBus, p->path.c_str(), kRequest, "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        // Cleared here so that finish() does not destroy the source being dispatched;
        // G_SOURCE_REMOVE does that.
        g_source_unref(p->timer);
        p->timer = nullptr;
        p->finish(-1, nullptr);
        return G_SOURCE_REMOVE;
      },
      new Shared(pending), release_shared);
  g_source_attach(pending->timer, g_main_context_get_thread_default());
  g_dbus_connection_call(
      bus, kBus, kPath, iface, method, args, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Shared> holder(static_cast<Shared*>(data));
        const Shared& p = *holder;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          g_clear_error(&error);
          // A failed call will bring no signal, so the request ends now instead of waiting for the
          // timer.
          return p->finish(-1, nullptr);
        }
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        // An older portal may name the request otherwise; it answers there.
        if (!p->finished && handle != nullptr && p->path != handle) subscribe(p, handle);
        g_variant_unref(reply);
      },
      new Shared(pending));
}

// Blocks the calling thread. `results` is written only when a dictionary came, so the caller sets
// it to null beforehand and unrefs whatever it receives.
int request_sync(GDBusConnection* bus, const char* iface, const char* method, GVariant* args, const std::string& token,
                 GVariant** results, int timeout_ms) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  int response = -1;
  bool answered = false;
  request(
      bus, iface, method, args, token,
      [&](int r, GVariant* res) {
        // Capturing locals by reference works because the loop below does not leave before this
        // has run, and the timer makes sure that it does.
        response = r;
        if (results != nullptr && res != nullptr) *results = g_variant_ref(res);
        answered = true;
      },
      timeout_ms);
  while (!answered) g_main_context_iteration(context, TRUE);
  // Whatever the connection still holds for this context (the call's own reply) goes with it.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return response;
}

}  // namespace morvalen::platform::portal

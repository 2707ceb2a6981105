/*
 * Asks polkit over D-Bus whether this process may perform one action, and turns the answer or the
 * failure into a PolkitOutcome. polkit_check blocks its caller: it opens a private bus connection,
 * sends CheckAuthorization and runs a main context of its own until the reply or the deadline.
 * Both steps start a GIO call with a heap-allocated Pending and hand it to await, which either
 * leaves the result in it or gives it up to its callback. An interactive check that was sent and
 * timed out is withdrawn before the connection is closed.
 */
#include "platform/linux/polkit_check.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace morvalen::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kAuthority = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 kAllowUserInteraction = 1;
// Withdrawing a check that ran out, and the wait for a cancelled call to report back.
constexpr milliseconds kCancelTimeout{1000};
constexpr milliseconds kCancelGrace{1000};

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

// GLib wants a null GError* on entry, so each call that can fail gets a fresh slot.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error != nullptr) g_error_free(error);
  }
};

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};

// A main context of this thread's own for one check: the answers are dispatched here,
// never on the GTK main loop, whichever thread that is.
class ThreadContext {
 public:
  ThreadContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
  ~ThreadContext() {
    // Runs whatever is ready before the context goes, so that the callback of an abandoned call
    // can still free its Pending.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  GMainContext* get() const { return ctx_; }

 private:
  GMainContext* ctx_;
};

// One asynchronous call's result. A call that does not report back even after it was
// cancelled is left to its callback, which then frees this.
struct Pending {
  GAsyncResult* result = nullptr;
  // Once set, the object belongs to done; the waiting side must not touch or delete it. No lock is
  // needed, as done runs on the waiting thread, inside its context.
  bool abandoned = false;

  ~Pending() {
    if (result != nullptr) g_object_unref(result);
  }
  static void done(GObject*, GAsyncResult* res, gpointer data) {
    auto* self = static_cast<Pending*>(data);
    if (self->abandoned) {
      delete self;
      return;
    }
    // GIO drops its own reference after the callback, but the finish call comes later, so one is
    // kept here.
    self->result = G_ASYNC_RESULT(g_object_ref(res));
  }
};

gboolean cancel_now(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

// Returns at the first result or at the given time. The wake source bounds the blocking iteration,
// which could otherwise sleep past that time; 0.4 ms left is rounded up to 1 ms.
void iterate_until(GMainContext* ctx, const Pending& pending, Clock::time_point until) {
  GSource* wake = nullptr;
  while (pending.result == nullptr && Clock::now() < until) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    wake = g_timeout_source_new(static_cast<guint>(std::max<long long>(1, left)));
    g_source_set_callback(
        wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, ctx);
    g_main_context_iteration(ctx, TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
  }
}

// Waits for the call to report back by the deadline; after it, cancels the call and
// waits a little for the cancellation. False: it ran out of time. The result, if
// any, is then in pending; a call that never reported back is abandoned (pending
// becomes null).
bool await(GMainContext* ctx, Pending*& pending, GCancellable* cancellable,
           Clock::time_point deadline) {
  // A deadline already past must become 0: -5 ms cast to guint would be a wait of some 49 days.
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(
      0, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count())));
  g_source_set_callback(timer, cancel_now, cancellable, nullptr);
  g_source_attach(timer, ctx);
  iterate_until(ctx, *pending, deadline + kCancelGrace);
  g_source_destroy(timer);
  g_source_unref(timer);
  // The cancelled flag records that the timer fired. With a deadline 1000 ms away, a result at
  // 1200 ms is kept in pending but still counts as late; at 2000 ms the call is abandoned.
  const bool in_time = !g_cancellable_is_cancelled(cancellable);
  if (pending->result == nullptr) {
    g_cancellable_cancel(cancellable);
    pending->abandoned = true;
    pending = nullptr;
    return false;
  }
  return in_time;
}

// Cancellation and GDBus's own timeout are local errors and are matched first. The rest go by the
// remote error name; a local error such as a closed connection has none and ends as failed.
PolkitOutcome classify(const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return PolkitOutcome::timed_out;
  }
  gchar* remote = g_dbus_error_get_remote_error(error);
  const std::string name = remote != nullptr ? remote : "";
  g_free(remote);
  const std::string_view n(name);
  // Nobody answers as the authority, or the bus could not start it: Spawn.ChildExited, for
  // example, gives no_authority.
  if (n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      n == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      n == "org.freedesktop.DBus.Error.UnknownMethod" ||
      n == "org.freedesktop.DBus.Error.UnknownObject" ||
      n == "org.freedesktop.DBus.Error.UnknownInterface" ||
      n.starts_with("org.freedesktop.DBus.Error.Spawn.") ||
      n.starts_with("org.freedesktop.systemd1.")) {
    return PolkitOutcome::no_authority;
  }
  if (n == "org.freedesktop.DBus.Error.NoReply" || n == "org.freedesktop.DBus.Error.Timeout" ||
      n == "org.freedesktop.DBus.Error.TimedOut") {
    return PolkitOutcome::timed_out;
  }
  // Among them "Action ... is not registered".
  if (n.starts_with("org.freedesktop.PolicyKit1.Error.")) return PolkitOutcome::not_registered;
  return PolkitOutcome::failed;
}

// The pid and an atomic counter keep ids apart across processes and threads: process 4711 sends
// morvalen-4711-1, then morvalen-4711-2.
std::string next_cancellation_id() {
  static std::atomic<unsigned> counter{0};
  return "morvalen-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// At least 1, because GDBus reads -1 as its default timeout: a deadline 1 ms past must not buy a
// longer wait.
int timeout_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, G_MAXINT));
}

// Tells the authority to drop a check nobody waits for any more; bounded, errors ignored.
void withdraw(GMainContext* ctx, GDBusConnection* bus, const std::string& cancellation_id) {
  // Takes a time limit of its own, since the check's is already spent, and does not start an
  // authority that is not running merely to cancel.
  Owned<GCancellable> cancellable(g_cancellable_new());
  auto* pending = new Pending;
  const auto deadline = Clock::now() + kCancelTimeout;
  g_dbus_connection_call(bus, kAuthority, kAuthorityPath, kAuthorityInterface,
                         "CancelCheckAuthorization", g_variant_new("(s)", cancellation_id.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(deadline),
                         cancellable.get(), Pending::done, pending);
  await(ctx, pending, cancellable.get(), deadline);
  delete pending;
}

}  // namespace

PolkitOutcome polkit_check(const PolkitSettings& settings, bool interactive) {
  // One deadline covers connecting and asking together. An interactive check can overrun it by
  // about 3 s: 1 s of grace in await, then up to 2 s in withdraw.
  const auto deadline =
      Clock::now() + (interactive ? settings.interactive_timeout : settings.query_timeout);
  ThreadContext context;
  GMainContext* ctx = context.get();

  std::string address = settings.bus_address;
  if (address.empty()) {
    ErrorSlot error;
    gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error.error);
    if (system == nullptr) return PolkitOutcome::no_authority;
    address = system;
    g_free(system);
  }

  // A connection of our own, so its unique name is exactly this process's.
  Owned<GDBusConnection> bus;
  {
    Owned<GCancellable> cancellable(g_cancellable_new());
    auto* pending = new Pending;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable.get(), Pending::done, pending);
    const bool in_time = await(ctx, pending, cancellable.get(), deadline);
    // Abandoned: done now owns the Pending, so there is nothing to delete here.
    if (pending == nullptr) return PolkitOutcome::timed_out;
    ErrorSlot error;
    // Finished even when late, so that a connection that did come up is owned by bus and released.
    // The result must outlive this call, hence the delete after it.
    bus.reset(g_dbus_connection_new_for_address_finish(pending->result, &error.error));
    delete pending;
    if (!in_time) return PolkitOutcome::timed_out;
    if (!bus) return PolkitOutcome::no_authority;
  }
  // With this flag on, GDBus would end the whole process when the bus connection is lost.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject, "{sv}", "name",
                        g_variant_new_string(g_dbus_connection_get_unique_name(bus.get())));
  // No details: polkit takes them only from privileged callers.
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
  // Only an interactive check is ever withdrawn, so a plain query needs no id.
  const std::string cancellation_id = interactive ? next_cancellation_id() : std::string();

  Owned<GCancellable> cancellable(g_cancellable_new());
  auto* pending = new Pending;
  // The remaining time is passed on because GDBus's default timeout could cut off a user still
  // typing a password. Whichever limit strikes first, this one or await's timer, the outcome is
  // timed_out. The call consumes the floating arguments, and g_variant_new ends both builders.
  g_dbus_connection_call(
      bus.get(), kAuthority, kAuthorityPath, kAuthorityInterface, "CheckAuthorization",
      g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, settings.action_id.c_str(),
                    &details, interactive ? kAllowUserInteraction : 0u, cancellation_id.c_str()),
      G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, timeout_ms(deadline),
      cancellable.get(), Pending::done, pending);
  const bool in_time = await(ctx, pending, cancellable.get(), deadline);

  PolkitOutcome outcome = PolkitOutcome::timed_out;
  // A late reply is not read, so even an authorization that arrives during the grace period stays
  // timed_out.
  if (pending != nullptr && in_time) {
    ErrorSlot error;
    std::unique_ptr<GVariant, VariantUnref> reply(
        g_dbus_connection_call_finish(bus.get(), pending->result, &error.error));
    if (!reply) {
      outcome = classify(error.error);
    } else {
      gboolean authorized = FALSE;
      gboolean challenge = FALSE;
      GVariant* result_details = nullptr;
      g_variant_get(reply.get(), "((bb@a{ss}))", &authorized, &challenge, &result_details);
      const gchar* dismissed = nullptr;
      // The looked-up string points into result_details, so it is tested before the unref.
      const bool was_dismissed =
          g_variant_lookup(result_details, "polkit.dismissed", "&s", &dismissed) &&
          dismissed != nullptr && *dismissed != '\0';
      g_variant_unref(result_details);
      // The order settles replies with several marks: not authorized with challenge set is
      // dismissed if the details say so, otherwise challenge; with neither mark it is denied.
      if (authorized) {
        outcome = PolkitOutcome::authorized;
      } else if (was_dismissed) {
        outcome = PolkitOutcome::dismissed;
      } else if (challenge) {
        outcome = PolkitOutcome::challenge;
      } else {
        outcome = PolkitOutcome::denied;
      }
    }
  }
  delete pending;
  // Cancelling the GIO call only ends the wait on this side; the authority has to be told
  // separately, over the same connection, so this precedes the close.
  if (outcome == PolkitOutcome::timed_out && interactive) withdraw(ctx, bus.get(), cancellation_id);
  g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
  return outcome;
}

}  // namespace morvalen::platform

// The OS lock watcher against python-dbusmock's logind on private buses: the system
// bus address is pointed at them before anything connects, so the real system bus is
// never reached.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/app_fixture.hpp"
#include "app/os_lock_watcher.hpp"
#include "platform/session_events.hpp"
#include "ssh_agent/ssh_agent_control.hpp"

namespace morvalen {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
// The control interface of python-dbusmock: calls on it shape the fake or make it send signals,
// and are not part of logind.
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
// Has to agree with the id "c1" that the environment gives to AddSession.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";

// The four texts of a ListInhibitors entry; its uid and pid are dropped.
struct Inhibitor {
  std::string what, who, why, mode;
};

// The test's own line to the mock.
class MockLogind {
 public:
  // Connects to the given address instead of GLib's shared system bus connection, so the test's
  // calls stay apart from the watcher's. The message bus flag is needed for the connection to
  // register with the bus daemon and get a name.
  explicit MockLogind(const std::string& address) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // A constructor cannot use the ASSERT macros, so the failure is only recorded and bus_ stays
    // null.
    if (error != nullptr) ADD_FAILURE() << error->message;
    g_clear_error(&error);
  }
  ~MockLogind() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // Asks the bus daemon, not logind, so the question has an answer even before the mock owns its
  // name. A failed call counts as no, which lets the caller go on polling.
  bool has_logind() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kLogind), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  // A floating args value is consumed by the call, so callers build it in place and never release
  // it. A failed call is recorded as a test failure and the test goes on.
  void call(const char* path, const char* iface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kLogind, path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << method << ": " << error->message;
      g_clear_error(&error);
      return;
    }
    g_variant_unref(reply);
  }

  // Emits a signal from logind's name, as logind would.
  void emit(const char* path, const char* iface, const char* name, const char* signature,
            GVariant* arg = nullptr) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    // EmitSignal wants each argument wrapped in a variant; with no argument the array stays empty,
    // matching an empty signature.
    if (arg != nullptr) g_variant_builder_add(&args, "v", arg);
    call(path, kMock, "EmitSignal", g_variant_new("(sssav)", iface, name, signature, &args));
  }

  std::vector<Inhibitor> inhibitors() {
    std::vector<Inhibitor> result;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kLogind, kManagerPath, kManager, "ListInhibitors", nullptr,
        G_VARIANT_TYPE("(a(ssssuu))"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return result;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(ssssuu))", &iter);
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    // The &s formats lend pointers into the reply without copying, so the texts must be copied
    // into the result before the reply is released below.
    while (g_variant_iter_next(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
      result.push_back({what, who, why, mode});
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return result;
  }

 private:
  GDBusConnection* bus_ = nullptr;
};

// One private bus for the whole run with the mock on it, standing in for the system bus.
class LogindBus : public ::testing::Environment {
 public:
  // Static, so that fixtures and suite set-up can read it without the environment object; it is
  // filled before the first test is set up.
  static inline std::string address;

  void SetUp() override {
    dbus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(dbus_);
    address = g_test_dbus_get_bus_address(dbus_);
    // Must come before the mock is started: the child inherits this variable, and with --system it
    // looks there for its bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    GError* error = nullptr;
    mock_ = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, "/usr/bin/python3", "-m", "dbusmock",
                             "--system", "--template", "logind", nullptr);
    ASSERT_NE(mock_, nullptr) << error->message;
    MockLogind logind(address);
    // A started process does not own its name yet, as Python has to load first, so the name is
    // polled every 20 ms for up to a minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!logind.has_logind() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(logind.has_logind()) << "the mock did not come up";
    // Our session, found the way logind finds it for a process.
    logind.call(kManagerPath, kMock, "AddSession",
                g_variant_new("(ssusb)", "c1", "seat0", 1000u, "tester", TRUE));
    // The last text is Python that the mock runs on each call: whatever process id is asked for,
    // the answer is session c1.
    logind.call(kManagerPath, kMock, "AddMethod",
                g_variant_new("(sssss)", kManager, "GetSessionByPID", "u", "o",
                              (std::string("ret = '") + kSessionPath + "'").c_str()));
  }

  void TearDown() override {
    // Null when the mock could not be started. Otherwise it is killed and waited for before its
    // bus goes down.
    if (mock_ != nullptr) {
      g_subprocess_force_exit(mock_);
      g_subprocess_wait(mock_, nullptr, nullptr);
      g_object_unref(mock_);
    }
    g_test_dbus_down(dbus_);
    g_object_unref(dbus_);
  }

 private:
  GTestDBus* dbus_ = nullptr;
  GSubprocess* mock_ = nullptr;
};

// Initialising this constant registers the environment before main runs the tests. GoogleTest owns
// the object from then on, so it must not be deleted here.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogindBus);

// Runs the watcher on a thread of its own while the test body plays the main thread. Work the
// watcher queues for the main thread runs only when the test pumps the app, so a test can stop
// between the two halves of the lock path.
class OsLockOverLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(app->start(), "");
    shell::WindowOptions options;
    options.label = "quick";
    quick = app->create_window(options);
    ASSERT_NE(quick, nullptr);
    // Started last, once the app and the quick window exist, because the watcher may use both as
    // soon as a signal comes.
    thread = std::thread([this] {
      run_os_lock_watcher(*source, [this] { return app.get(); });
      ended = true;
    });
  }

  void TearDown() override {
    source->stop();
    // Pumps until the watcher is done instead of joining at once: it may be waiting for work on
    // the main thread, and a bare join would then block both.
    app->pump_until([this] { return ended.load(); });
    thread.join();
  }

  std::shared_ptr<ssh_agent::SshAgentState> agent() {
    return app->states().get<ssh_agent::SshAgentControl>()->agent();
  }

  // Returns every payload since the start, oldest first, and fails the test if anything but
  // os:lock to the main window was emitted.
  std::vector<shell::Json> os_locks() {
    std::vector<shell::Json> payloads;
    for (const auto& e : app->emitted()) {
      EXPECT_EQ(e.label, "main");
      EXPECT_EQ(e.event, "os:lock");
      payloads.push_back(e.payload);
    }
    return payloads;
  }

  bool pump_until_events(std::size_t n) {
    return app->pump_until([&] { return app->emitted().size() >= n; }, std::chrono::seconds(30));
  }

  // For checks on what the watcher's thread does alone: the main thread's tasks stay queued while
  // this waits.
  static bool wait_without_pumping(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Keeps pumping between polls, since the inhibitor is released only after the main thread has
  // done its part.
  bool pump_until_inhibitors(std::size_t n) {
    return app->pump_until([&] { return logind.inhibitors().size() == n; },
                           std::chrono::seconds(30));
  }

  std::unique_ptr<shell::HeadlessApp> app = testing::make_app();
  MockLogind logind{LogindBus::address};
  std::unique_ptr<platform::SessionEvents> source = platform::make_logind_session_events();
  std::shared_ptr<shell::Window> quick;
  std::atomic<bool> ended{false};
  // TearDown must have joined this before the members go, as destroying a joinable std::thread
  // ends the process.
  std::thread thread;
};

TEST_F(OsLockOverLogind, LockAndSleepRunTheLockPathOncePerSignalAndUnlockAndResumeRaiseNothing) {
  // Awake, the watcher holds one sleep delay inhibitor.
  ASSERT_TRUE(pump_until_inhibitors(1));
  const auto held = logind.inhibitors();
  EXPECT_EQ(held[0].what, "sleep");
  EXPECT_EQ(held[0].who, "Morvalen");
  EXPECT_EQ(held[0].mode, "delay");

  // Unlocked first, so that finding the agent locked below proves the signal did it.
  agent()->set_unlocked();
  logind.emit(kSessionPath, kSession, "Lock", "");
  // The event is emitted from the watcher's thread; the quick window is hidden by a task
  // queued after it, so both are waited for.
  ASSERT_TRUE(app->pump_until([&] { return !app->emitted().empty() && !quick->is_visible(); },
                              std::chrono::seconds(30)));
  EXPECT_EQ(os_locks(), std::vector<shell::Json>{"screen-locked"});
  EXPECT_FALSE(agent()->unlocked());

  // Unlock raises nothing: the next Lock's event is the next one seen.
  logind.emit(kSessionPath, kSession, "Unlock", "");
  logind.emit(kSessionPath, kSession, "Lock", "");
  ASSERT_TRUE(pump_until_events(2));
  EXPECT_EQ(os_locks(), (std::vector<shell::Json>{"screen-locked", "screen-locked"}));

  // The inhibitor goes only after the lock path has run.
  agent()->set_unlocked();
  // The first Lock hid this window; it is shown again so that the sleep has something to hide.
  quick->show();
  logind.emit(kManagerPath, kManager, "PrepareForSleep", "b", g_variant_new_boolean(TRUE));
  // The native lock has run on the watcher's thread; until the main thread has done its
  // part (nothing is pumped yet), the inhibitor stays.
  ASSERT_TRUE(wait_without_pumping([&] { return !agent()->unlocked(); }));
  // Had the inhibitor gone already, the system could sleep with the quick window still showing.
  EXPECT_EQ(logind.inhibitors().size(), 1u);
  ASSERT_TRUE(pump_until_inhibitors(0));
  EXPECT_EQ(os_locks(), (std::vector<shell::Json>{"screen-locked", "screen-locked", "suspend"}));
  EXPECT_FALSE(quick->is_visible());
  EXPECT_FALSE(agent()->unlocked());

  // Resume raises nothing and takes a new inhibitor for the next sleep.
  logind.emit(kManagerPath, kManager, "PrepareForSleep", "b", g_variant_new_boolean(FALSE));
  ASSERT_TRUE(pump_until_inhibitors(1));
  logind.emit(kSessionPath, kSession, "Lock", "");
  ASSERT_TRUE(pump_until_events(4));
  EXPECT_EQ(os_locks(), (std::vector<shell::Json>{"screen-locked", "screen-locked", "suspend",
                                                  "screen-locked"}));
  // Another session's lock is not ours.
  logind.call(kManagerPath, kMock, "AddSession",
              g_variant_new("(ssusb)", "c2", "seat0", 1001u, "other", FALSE));
  // The sleep sent next marks the end of the wait: if this Lock counted, a fourth "screen-locked"
  // would come before "suspend".
  logind.emit("/org/freedesktop/login1/session/c2", kSession, "Lock", "");
  logind.emit(kManagerPath, kManager, "PrepareForSleep", "b", g_variant_new_boolean(TRUE));
  ASSERT_TRUE(pump_until_events(5));
  EXPECT_EQ(os_locks().back(), "suspend");
}

// A process started outside any session (a user service): logind's "auto" session names
// the user's display session, whose real path the signals carry.
class OsLockOutsideASession : public OsLockOverLogind {
 protected:
  // Replaces the mock's GetSessionByPID. The code either sets ret or raises, and a raised D-Bus
  // error reaches the caller as a failed call. The temporary connection can go at once because the
  // call waits for its reply.
  static void set_session_by_pid(const std::string& code) {
    MockLogind(LogindBus::address)
        .call(kManagerPath, kMock, "AddMethod",
              g_variant_new("(sssss)", kManager, "GetSessionByPID", "u", "o", code.c_str()));
  }
  // Runs once, before any SetUp of this suite starts a watcher, so the lookup by process id
  // already fails when the watcher looks for its session.
  static void SetUpTestSuite() {
    set_session_by_pid(
        "raise dbus.exceptions.DBusException('no session', "
        "name='org.freedesktop.login1.NoSessionForPID')");
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // The link from the alias to the real session: Id "c1" is what leads to the path the signals
    // carry.
    g_variant_builder_add(&props, "{sv}", "Id", g_variant_new_string("c1"));
    GVariantBuilder methods;
    // Left empty, but AddObject's signature still requires the array, so it needs its type.
    g_variant_builder_init(&methods, G_VARIANT_TYPE("a(ssss)"));
    MockLogind(LogindBus::address)
        .call(kManagerPath, kMock, "AddObject",
              g_variant_new("(ssa{sv}a(ssss))", "/org/freedesktop/login1/session/auto", kSession,
                            &props, &methods));
  }
  // The mock serves the whole run, so the normal answer is put back for the suites that follow.
  static void TearDownTestSuite() {
    set_session_by_pid(std::string("ret = '") + kSessionPath + "'");
  }
};

TEST_F(OsLockOutsideASession, TheDisplaySessionsLockIsSeen) {
  ASSERT_TRUE(pump_until_inhibitors(1));
  // logind never signals on the "auto" alias; the resolved session's Lock counts.
  logind.emit("/org/freedesktop/login1/session/auto", kSession, "Lock", "");
  logind.emit(kSessionPath, kSession, "Lock", "");
  logind.emit(kManagerPath, kManager, "PrepareForSleep", "b", g_variant_new_boolean(TRUE));
  ASSERT_TRUE(pump_until_events(2));
  // Two Locks were sent but one is expected: if the alias counted, the list would start with
  // "screen-locked" twice.
  EXPECT_EQ(os_locks(), (std::vector<shell::Json>{"screen-locked", "suspend"}));
}

// Uses no fixture and no second thread: run() is called directly and has to return by itself, as
// nothing here calls stop().
TEST(OsLockWithoutLogind, TheWatcherEnds) {
  // A bus without logind on it, and no bus at all.
  GTestDBus* empty = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(empty);
  const std::string addresses[] = {g_test_dbus_get_bus_address(empty),
                                   "unix:path=/nonexistent/morvalen-test-bus"};
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    // Set before the source is made, so that it connects to this address and not to the mock's.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    int delivered = 0;
    platform::make_logind_session_events()->run([&](platform::SessionEvent) { ++delivered; });
    EXPECT_EQ(delivered, 0);
  }
  // Points back at the mock's bus for any test that runs later in this process.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", LogindBus::address.c_str(), 1);
  g_test_dbus_down(empty);
  g_object_unref(empty);
}

}  // namespace
}  // namespace morvalen

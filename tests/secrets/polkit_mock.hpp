#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace morvalen::testing {

// A bus of its own (a dbus-daemon of this test's) with python3-dbusmock's polkitd
// template on it, for the polkit Hello to ask. Its answers are the template's, or a
// CheckAuthorization of the test's own put in its place through the mock interface.
class MockAuthority {
 public:
  static constexpr const char* kName = "org.freedesktop.PolicyKit1";
  static constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";
  static constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";

  MockAuthority() {
    const auto conf = dir_.path() / "bus.conf";
    std::ofstream(conf)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
           "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
           "<busconfig><type>system</type><listen>unix:dir="
        << dir_.path().string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>";
    int out = -1;
    const std::vector<std::string> argv = {"dbus-daemon", "--config-file=" + conf.string(),
                                           "--nofork", "--print-address=1"};
    daemon_ = spawn(argv, {}, &out);
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out);
    if (line.empty()) throw std::runtime_error("dbus-daemon gave no address");
    address_ = line;
    GError* error = nullptr;
    control_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (control_ == nullptr) {
      const std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("cannot reach the test bus: " + message);
    }
    g_dbus_connection_set_exit_on_close(control_, FALSE);
  }

  ~MockAuthority() {
    stop();
    if (control_ != nullptr) g_object_unref(control_);
    end(daemon_);
  }

  MockAuthority(const MockAuthority&) = delete;
  MockAuthority& operator=(const MockAuthority&) = delete;

  const std::string& address() const { return address_; }

  // The template, answering "no" to everything until told otherwise.
  void start() {
    if (mock_ > 0) return;
    mock_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "polkitd"},
                  {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, nullptr);
    for (int i = 0; i < 200 && !owned(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!owned()) throw std::runtime_error("the polkitd template never took its name");
    // Withdrawn checks are recorded, so a test can see them.
    add_method("CancelCheckAuthorization", "s", "", "");
  }

  // No authority on the bus any more.
  void stop() {
    end(mock_);
    mock_ = -1;
  }

  // The template's own answers: the listed actions allowed, everything else refused.
  void set_allowed(const std::vector<std::string>& actions) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& a : actions) g_variant_builder_add(&list, "s", a.c_str());
    g_variant_unref(mock_call("SetAllowed", g_variant_new("(as)", &list)));
  }
  void hang(bool on) { g_variant_unref(mock_call("SimulateHang", g_variant_new("(b)", on))); }

  // CheckAuthorization replaced: code sees args = (subject, action, details, flags, id)
  // and sets ret, as dbusmock's AddMethod runs it.
  void answer_with(const std::string& code) {
    add_method("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", code);
  }
  // polkitd's answers for an action that needs the user's own authentication: the
  // question alone says a challenge would do; asked with interaction, this.
  void when_asked(const std::string& interactive_ret) {
    answer_with("ret = (False, True, {}) if args[3] == 0 else " + interactive_ret);
  }

  // How often a method replaced or added through the mock interface was called.
  int calls_of(const std::string& method) {
    GVariant* reply = mock_call("GetMethodCalls", g_variant_new("(s)", method.c_str()));
    GVariant* list = g_variant_get_child_value(reply, 0);
    const int n = static_cast<int>(g_variant_n_children(list));
    g_variant_unref(list);
    g_variant_unref(reply);
    return n;
  }

 private:
  static pid_t spawn(const std::vector<std::string>& argv,
                     const std::vector<std::string>& extra_env, int* out) {
    std::vector<gchar*> args;
    for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
    args.push_back(nullptr);
    gchar** env = g_get_environ();
    for (const auto& e : extra_env) {
      const auto eq = e.find('=');
      env = g_environ_setenv(env, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
    }
    GPid pid = -1;
    GError* error = nullptr;
    const gboolean ok = g_spawn_async_with_pipes(
        nullptr, args.data(), env,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                 (out == nullptr ? G_SPAWN_STDOUT_TO_DEV_NULL : 0)),
        nullptr, nullptr, &pid, nullptr, out, nullptr, &error);
    g_strfreev(env);
    if (!ok) {
      const std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("cannot start " + argv[0] + ": " + message);
    }
    return pid;
  }

  static void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  bool owned() {
    GVariant* reply = g_dbus_connection_call_sync(
        control_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    return has;
  }

  GVariant* mock_call(const char* method, GVariant* params) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(control_, kName, kPath, "org.freedesktop.DBus.Mock", method,
                                    params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      const std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error(std::string("mock ") + method + ": " + message);
    }
    return reply;
  }

  void add_method(const std::string& name, const std::string& in, const std::string& out,
                  const std::string& code) {
    g_variant_unref(mock_call("AddMethod", g_variant_new("(sssss)", kInterface, name.c_str(),
                                                         in.c_str(), out.c_str(), code.c_str())));
  }

  TempDir dir_;
  pid_t daemon_ = -1;
  pid_t mock_ = -1;
  std::string address_;
  GDBusConnection* control_ = nullptr;
};

}  // namespace morvalen::testing

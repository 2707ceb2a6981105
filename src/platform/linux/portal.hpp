#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>

// Calls to the desktop portal (xdg-desktop-portal) on the session bus.
namespace morvalen::platform::portal {

inline constexpr const char* kBus = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// A token for a request or session handle, unique in this process.
std::string token(std::string_view prefix);

// Whether the portal offers this interface: its version property answers.
bool offers(GDBusConnection* bus, const char* iface, int timeout_ms = 2000);

// The answer of a request: 0 done, 1 cancelled by the user, 2 refused or ended otherwise;
// -1 when the call failed or no answer came in time. `results` may be null.
using Done = std::function<void(int response, GVariant* results)>;

// Calls a method whose answer comes later in its Request object's Response signal; the
// options of `args` must hold handle_token = `token`. `done` runs once, in the calling
// thread's default main context; a request still open at the time limit is closed.
void request(GDBusConnection* bus, const char* iface, const char* method, GVariant* args,
             const std::string& token, Done done, int timeout_ms);

// The same, waiting on a main context of its own: for a thread that runs no loop.
int request_sync(GDBusConnection* bus, const char* iface, const char* method, GVariant* args,
                 const std::string& token, GVariant** results, int timeout_ms);

}  // namespace morvalen::platform::portal

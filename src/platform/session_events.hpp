#pragma once

#include <functional>
#include <memory>

namespace morvalen::platform {

// What the OS tells about the user's session that makes the program lock.
enum class SessionEvent { screen_locked, suspend };

// A source of session events. Unlock, resume and the rest are not reported.
class SessionEvents {
 public:
  using Handler = std::function<void(SessionEvent)>;

  virtual ~SessionEvents() = default;

  // Delivers events to on_event on the calling thread until the source ends or stop()
  // is called; returns at once when the OS service cannot be reached. For a suspend the
  // system waits (within its own limit) until on_event has returned.
  virtual void run(const Handler& on_event) = 0;
  // Any thread, before or during run: run returns soon after.
  virtual void stop() = 0;
};

// systemd-logind on the system bus: the session's Lock signal and the manager's
// PrepareForSleep(true), with a sleep delay inhibitor held while awake.
std::unique_ptr<SessionEvents> make_logind_session_events();

}  // namespace morvalen::platform

#pragma once

#include <chrono>
#include <string>

namespace morvalen::platform {

// Where and how long to ask polkit.
struct PolkitSettings {
  std::string action_id;
  std::string bus_address;  // empty: the system bus
  // A check that shows nothing answers at once; one that asks the user waits for them.
  std::chrono::milliseconds query_timeout{5000};
  std::chrono::milliseconds interactive_timeout{120000};
};

enum class PolkitOutcome {
  authorized,
  challenge,       // only someone's authentication would authorise it, and nobody was asked
  dismissed,       // the user closed the dialog
  denied,          // refused: by policy, or the user failed to authenticate
  no_authority,    // no bus, or no polkit on it
  not_registered,  // the authority refused the question (our action is not installed)
  timed_out,
  failed,  // any other failure of the bus
};

// Asks whether this process may perform the action, as the subject of its own bus
// connection. Interactive: the authority may have the session's agent ask the user.
// Never takes much longer than the timeout of its kind; a check that runs out is
// withdrawn, so the agent closes its dialog.
PolkitOutcome polkit_check(const PolkitSettings& settings, bool interactive);

}  // namespace morvalen::platform

// The application over the headless shell with a test page that answers the agent's
// events through the real commands: lists one Ed25519 key, approves, signs. OpenSSH's
// own programs are then pointed at the agent's socket.
//
//   agent_peer_host <public-key-file> <state-file>
// SIGUSR1 locks, SIGUSR2 unlocks, SIGTERM ends; the state file says "ready",
// "locked" or "unlocked" once each has taken effect.

#include <csignal>
#include <fstream>
#include <iostream>

#include "app/app_fixture.hpp"
#include "common/base64.hpp"
#include "scripted_front_end.hpp"

namespace {

// A volatile sig_atomic_t can be written from a signal handler and read by the main loop. There is
// one slot, so a later signal overwrites one not yet handled, and the sender has to wait for the
// state file to change first.
volatile std::sig_atomic_t g_request = 0;  // 1 lock, 2 unlock, 3 quit

void on_signal(int sig) { g_request = sig == SIGUSR1 ? 1 : sig == SIGUSR2 ? 2 : 3; }

void write_state(const std::string& path, const std::string& text) {
  // The text goes to a temporary file that is closed before the rename. On POSIX the rename
  // replaces the old file in one step, so a polling script never reads a half-written state.
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp) << text << "\n";
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  using morvalen::shell::Json;
  if (argc != 3) {
    std::cerr << "usage: agent_peer_host <public-key-file> <state-file>\n";
    return 2;
  }
  std::signal(SIGUSR1, on_signal);
  std::signal(SIGUSR2, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  const std::string title = "Morvalen test key";
  morvalen::testing::TestKey key;
  const std::string blob = morvalen::base64_encode(key.blob(), morvalen::Base64Form::standard);
  std::ofstream(argv[1]) << "ssh-ed25519 " << blob << " " << title << "\n";

  auto app = morvalen::testing::make_app();
  if (!app->start().empty()) return 1;
  // Runs a command as the page would. A failure is only logged and a null value may come back, so
  // a caller that depends on the result has to check it.
  auto command = [&](const std::string& name, Json args) {
    const auto answer = app->invoke_and_wait("main", name, std::move(args));
    if (!answer || !answer->ok) std::cerr << name << " failed\n";
    return answer ? answer->value : Json();
  };
  if (command("ssh_agent_set_enabled", {{"enabled", true}})["running"] != true) return 1;
  command("ssh_agent_unlocked", {{"unlocked", true}});
  write_state(argv[2], "ready");

  std::size_t seen = 0;
  while (g_request != 3) {
    // Wakes for a signal or a new event. The 50 ms limit brings the loop back to its own condition
    // even when nothing happens.
    app->pump_until([&] { return g_request != 0 || app->emitted().size() > seen; },
                    std::chrono::milliseconds(50));
    if (g_request == 1 || g_request == 2) {
      const bool unlock = g_request == 2;
      // Cleared before the command runs, so a signal that arrives during the command is kept for
      // the next round.
      g_request = 0;
      command("ssh_agent_unlocked", {{"unlocked", unlock}});
      write_state(argv[2], unlock ? "unlocked" : "locked");
    }
    // Works on a copy, because the commands below run the application and may add events. Those
    // lie beyond this copy's end and are handled in the next round.
    const auto events = app->emitted();
    for (; seen < events.size(); ++seen) {
      const auto& e = events[seen];
      const Json id = e.payload.is_object() ? e.payload["requestId"] : Json();
      std::cerr << "event " << e.event << "\n";
      if (e.event == "ssh:list-request") {
        command(
            "ssh_agent_list_answer",
            {{"requestId", id}, {"identities", Json::array({{{"blob", blob}, {"title", title}}})}});
      } else if (e.event == "ssh:approve-request") {
        std::cerr << "approval for " << e.payload["app"].get<std::string>() << " "
                  << e.payload["fingerprint"].get<std::string>() << "\n";
        command("ssh_agent_approve_answer",
                {{"requestId", id}, {"allow", true}, {"remember", false}});
      } else if (e.event == "ssh:sign-request") {
        const auto data = morvalen::base64_decode(e.payload["data"].get<std::string>(),
                                                  morvalen::Base64Form::standard);
        // Stays null if the data cannot be decoded. The request is then still answered, without a
        // signature, and does not have to wait for a timeout.
        Json signature = nullptr;
        if (data)
          signature = morvalen::base64_encode(key.sign(*data), morvalen::Base64Form::standard);
        command("ssh_agent_sign_answer", {{"requestId", id}, {"signature", signature}});
      }
    }
  }
  command("ssh_agent_set_enabled", {{"enabled", false}});
  return 0;
}

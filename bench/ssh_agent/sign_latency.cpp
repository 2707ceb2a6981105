// 1,000 sign requests over one connection each to this agent (remembered approval, a
// page that answers at once) and to OpenSSH's ssh-agent holding the same key,
// interleaved so both see the same machine; prints the median latencies and ratio.
//
//   sign_latency [requests]
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "ssh_agent/scripted_front_end.hpp"
#include "ssh_agent/ssh_agent_control.hpp"
#include "ssh_agent/temp_folder.hpp"

namespace {

using morvalen::ssh_agent::Bytes;
using morvalen::ssh_agent::ByteView;
using Clock = std::chrono::steady_clock;

bool add_to_openssh(morvalen::testing::AgentClient& client, const morvalen::testing::TestKey& key) {
  morvalen::ssh_agent::WireWriter w;
  w.u8(17);  // SSH_AGENTC_ADD_IDENTITY
  w.string(std::string_view("ssh-ed25519"));
  w.string(ByteView(key.pub));
  w.string(ByteView(key.secret));  // seed and public key, as OpenSSH keeps it
  w.string(std::string_view("bench"));
  const auto reply = client.call(w.bytes());
  return reply && *reply == Bytes{6};
}

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  morvalen::testing::TempRuntimeFolder folder;
  const auto ours_path = folder.path() / "morvalen.sock";
  const auto theirs_path = folder.path() / "openssh.sock";

  const pid_t openssh = ::fork();
  if (openssh == 0) {
    ::freopen("/dev/null", "w", stdout);  // it prints shell commands we do not need
    ::execlp("ssh-agent", "ssh-agent", "-D", "-a", theirs_path.c_str(), nullptr);
    ::_exit(127);
  }

  morvalen::shell::Runtime runtime{2, 1};
  morvalen::testing::TestKey key;
  auto front = std::make_shared<morvalen::testing::ScriptedFrontEnd>();
  auto state = std::make_shared<morvalen::ssh_agent::SshAgentState>(front);
  front->attach(state);
  front->set_key(&key);
  front->set_identities({{key.blob(), "bench"}});
  state->set_unlocked();
  morvalen::ssh_agent::SshAgentControl control{runtime.io(), state, [&] { return ours_path; }};
  auto run = [&](auto task) {
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
  };
  if (!run(control.set_enabled(true)).running) {
    std::cerr << "agent did not start\n";
    return 1;
  }

  for (int i = 0; i < 200 && !std::filesystem::exists(theirs_path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  morvalen::testing::AgentClient ours(ours_path), theirs(theirs_path);
  if (!ours.connected() || !theirs.connected() || !add_to_openssh(theirs, key)) {
    std::cerr << "could not reach both agents\n";
    ::kill(openssh, SIGTERM);
    return 1;
  }

  const Bytes data(64, 0x5A);  // about what ssh signs: a session hash and a little more
  const Bytes request = morvalen::testing::sign_request(key.blob(), data);
  auto timed = [&](morvalen::testing::AgentClient& client) {
    const auto start = Clock::now();
    const auto reply = client.call(request);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    const auto sig = reply ? morvalen::testing::parse_signature(*reply) : std::nullopt;
    if (!sig ||
        crypto_sign_verify_detached(sig->data(), data.data(), data.size(), key.pub.data()) != 0) {
      return -1.0;
    }
    return us;
  };
  for (int i = 0; i < 20; ++i) {  // warm-up; the first one also remembers the approval
    timed(ours);
    timed(theirs);
  }
  std::vector<double> ours_us, theirs_us;
  for (int i = 0; i < requests; ++i) {
    const double a = timed(ours), b = timed(theirs);
    if (a < 0 || b < 0) {
      std::cerr << "a signature failed at request " << i << "\n";
      ::kill(openssh, SIGTERM);
      return 1;
    }
    ours_us.push_back(a);
    theirs_us.push_back(b);
  }
  const double m_ours = median_us(ours_us), m_theirs = median_us(theirs_us);
  std::cout << requests << " sign requests, one connection each\n"
            << "morvalen agent median: " << m_ours << " us\n"
            << "openssh ssh-agent median: " << m_theirs << " us\n"
            << "ratio: " << m_ours / m_theirs << "\n";

  run(control.set_enabled(false));
  ::kill(openssh, SIGTERM);
  ::waitpid(openssh, nullptr, 0);
  return 0;
}

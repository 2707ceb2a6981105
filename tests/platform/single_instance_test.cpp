#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ssh_agent/temp_folder.hpp"

namespace morvalen::platform {
namespace {

using namespace std::chrono_literals;

// A launch in a process of its own, as the program's launches are: it reports its
// role as one byte on a pipe and, as the primary, holds on until it is killed.
struct Launch {
  pid_t pid;
  int report;
};

// start_gate: a pipe whose end-of-file starts the launch, or nullptr to start at once.
Launch launch(const std::filesystem::path& socket, const int* start_gate = nullptr) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (start_gate != nullptr) {
      ::close(start_gate[1]);
      char go;
      [[maybe_unused]] auto n = ::read(start_gate[0], &go, 1);  // all start together
    }
    auto instance = acquire_single_instance(socket, [] {});
    const char role = instance->role() == SingleInstance::Role::primary     ? 'p'
                      : instance->role() == SingleInstance::Role::secondary ? 's'
                                                                            : 'u';
    [[maybe_unused]] auto w = ::write(fds[1], &role, 1);
    if (role == 'p') ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// The role a launch reported within the time, or 0.
char role_of(const Launch& l, std::chrono::milliseconds within) {
  pollfd p{l.report, POLLIN, 0};
  char role = 0;
  if (::poll(&p, 1, static_cast<int>(within.count())) == 1) [[maybe_unused]] auto n = ::read(l.report, &role, 1);
  return role;
}

void end(const Launch& l) {
  ::kill(l.pid, SIGKILL);
  ::waitpid(l.pid, nullptr, 0);
  ::close(l.report);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  testing::TempRuntimeFolder folder;
  std::filesystem::path socket = folder.path() / "app.instance.sock";
};

TEST_F(SingleInstanceTest, FiftySimultaneousLaunchesLeaveOnePrimary) {
  // The race is narrow: a few rounds, each from no primary at all.
  for (int round = 0; round < 8; ++round) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<Launch> launches;
    for (int i = 0; i < 50; ++i) launches.push_back(launch(socket, gate));
    ::close(gate[1]);  // every launch reads end-of-file at once
    ::close(gate[0]);
    int primaries = 0, secondaries = 0;
    for (const auto& l : launches) {
      const char role = role_of(l, 15s);
      primaries += role == 'p';
      secondaries += role == 's';
    }
    for (const auto& l : launches) end(l);
    EXPECT_EQ(primaries, 1) << "round " << round;
    EXPECT_EQ(secondaries, 49) << "round " << round;
  }
}

TEST_F(SingleInstanceTest, TheClaimIsFreedWhenThePrimaryEndsAndAStaleSocketIsReplaced) {
  const auto first = launch(socket);
  ASSERT_EQ(role_of(first, 10s), 'p');
  end(first);  // killed: its socket file stays behind, its claim does not
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
  const auto next = launch(socket);
  EXPECT_EQ(role_of(next, 10s), 'p');
  const auto later = launch(socket);
  EXPECT_EQ(role_of(later, 10s), 's');
  end(next);
  end(later);
}

TEST_F(SingleInstanceTest, ASilentClientHoldsUpNoLaunch) {
  std::atomic<int> shown{0};
  auto primary = acquire_single_instance(socket, [&] { ++shown; });
  ASSERT_EQ(primary->role(), SingleInstance::Role::primary);

  // Connects and says nothing, for the whole test.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  for (int i = 0; i < 3; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const auto second = launch(socket);
    EXPECT_EQ(role_of(second, 8s), 's') << "launch " << i << " did not end";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "launch " << i;
    end(second);
  }
  for (int i = 0; i < 100 && shown.load() < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(shown.load(), 3);  // the silent one never counts as a launch
  ::close(silent);
}

}  // namespace
}  // namespace morvalen::platform

// The threads the program starts, on a system that will not start one.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "app_fixture.hpp"
#include "fakes/temp_dir.hpp"

namespace {
std::atomic<bool> g_refuse_threads{false};
}

// Takes the place of the system's for this test program: refuses while asked to.
extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  if (g_refuse_threads.load()) return EAGAIN;
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, start, arg);
}

namespace morvalen {
namespace {

class ThreadSpawnTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ThreadSpawnTest, AThreadTheProgramNeedsStopsItWithOneMessage) {
  // Not started: the start's own background work (the Secret Service read, the update
  // check) would race the refusal and die in GLib's or asio's thread creation instead.
  auto app = testing::make_app();
  EXPECT_EXIT(
      {
        g_refuse_threads = true;
        on_window_event(*app, "quick", shell::WindowEvent::focus_lost);  // the auto-hide check
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), "failed to spawn thread");
  EXPECT_EXIT(
      {
        g_refuse_threads = true;
        start_os_lock_watcher();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), "failed to spawn thread");
}

TEST_F(ThreadSpawnTest, RegistrationWithoutAThreadIsSkippedAndTheAppRunsOn) {
  testing::TempDir home;
  const char* old_home = std::getenv("HOME");
  const std::string kept = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  set_native_host_registrar({});  // the real registration
  EXPECT_EXIT(
      {
        g_refuse_threads = true;
        start_native_host_registration("orvendal.morvalen.desktop");
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  old_home ? ::setenv("HOME", kept.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace morvalen

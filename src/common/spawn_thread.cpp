/*
 * Starts detached threads through one helper that turns a refusal by the system into text: one
 * caller reports it as false, the other prints it and ends the process.
 */
#include "common/spawn_thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

namespace morvalen {
namespace {

std::string start(std::function<void()>& fn) {
  try {
    std::thread(std::move(fn)).detach();
    return {};
  } catch (const std::system_error& e) {
    return e.what();
  }
}

}  // namespace

bool try_spawn_detached(std::function<void()> fn) { return start(fn).empty(); }

void spawn_detached(std::function<void()> fn) {
  const std::string error = start(fn);
  if (error.empty()) return;
  std::fprintf(stderr, "failed to spawn thread: %s\n", error.c_str());
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers.
  std::_Exit(101);
}

}  // namespace morvalen

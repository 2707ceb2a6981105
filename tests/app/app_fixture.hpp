#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <memory>

#include "app/app.hpp"
#include "app/os_lock_watcher.hpp"
#include "bridge/ext_register.hpp"
#include "fakes/fake_session_events.hpp"
#include "fakes/temp_dir.hpp"
#include "shell/headless/headless_app.hpp"

namespace morvalen::testing {

inline AppContext test_context() {
  auto ctx = build_app_context(AssetTable{});
  // The update check that set-up starts never leaves this machine in tests.
  ctx->updates.endpoints = {"https://127.0.0.1:1/desktop/updates/latest.json"};
  return *ctx;
}

// The application over the headless shell, with the states of the start managed.
inline std::unique_ptr<shell::HeadlessApp> make_app(shell::AppHandlers handlers = app_handlers()) {
  // Files the app writes (logs, sockets) go to a folder of this test process, unless
  // the test chose one itself; never into the real data folder.
  if (std::getenv("XDG_DATA_HOME") == nullptr) {
    static const TempDir folder;  // removed when the test process ends
    ::setenv("XDG_DATA_HOME", folder.path().c_str(), 0);
  }
  auto app = std::make_unique<shell::HeadlessApp>(test_context(), std::move(handlers));
  manage_initial_states(app->states());
  // Set-up starts the OS lock watcher; tests never reach the real system bus.
  set_session_events_factory([] { return FakeSessionEvents::ended(); });
  set_native_host_registrar([] {});  // never into the real home folder
  return app;
}

}  // namespace morvalen::testing

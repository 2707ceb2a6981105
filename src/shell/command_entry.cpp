/*
 * Decides which commands and events pages may send. A command has to pass the window's allow list
 * before the handler sees it, and an event passes only for a listed direction and name.
 */
#include "shell/app_handle.hpp"

namespace morvalen::shell {

void enter_command(AppHandle& app, const AppHandlers& handlers, Invocation invocation) {
  // Kept aside, like name below, because the invocation is moved into the handler and a rejection
  // may follow.
  auto responder = invocation.responder;
  if (!app.context().allows(invocation.window, invocation.command)) {
    responder->reject("command " + invocation.command + " not allowed for window " +
                      invocation.window);
    return;
  }
  const std::string name = invocation.command;
  // A missing handler counts as an unknown command.
  if (!handlers.invoke || !handlers.invoke(app, std::move(invocation))) {
    responder->reject("command " + name + " not found");
  }
}

bool page_event_allowed(std::string_view from, std::string_view to, std::string_view event) {
  if (from == "quick" && to == "main") return event == "quick:query" || event == "quick:copy";
  if (from == "main" && to == "quick") return event == "quick:results" || event == "quick:copied";
  return false;
}

}  // namespace morvalen::shell

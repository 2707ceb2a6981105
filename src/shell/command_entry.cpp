#include "shell/app_handle.hpp"

namespace morvalen::shell {

void enter_command(AppHandle& app, const AppHandlers& handlers, Invocation invocation) {
  auto responder = invocation.responder;
  if (!app.context().allows(invocation.window, invocation.command)) {
    responder->reject("command " + invocation.command + " not allowed for window " +
                      invocation.window);
    return;
  }
  const std::string name = invocation.command;
  if (!handlers.invoke || !handlers.invoke(app, std::move(invocation))) {
    responder->reject("command " + name + " not found");
  }
}

}  // namespace morvalen::shell

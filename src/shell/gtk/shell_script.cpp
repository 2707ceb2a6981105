/*
 * Builds the JavaScript bridge between a page and the shell by putting the window's label into a
 * fixed script. Page calls go out as JSON text through the morvalen message handler, and events
 * come in through the dispatch function, which calls the listeners of that name.
 */
#include "shell/gtk/shell_script.hpp"

#include <nlohmann/json.hpp>

namespace morvalen::shell {
namespace {

// The script leaves the page alone if the handler is missing or the bridge is already defined. A
// reply with ok set resolves to its value; otherwise its error rejects the promise. dispatch walks
// a copy of the listeners, so one may remove itself while being called.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const label = __LABEL__;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.morvalen;
  if (!handler || window.__MORVALEN_SHELL__) return;
  const post = (message) =>
    handler.postMessage(JSON.stringify(message)).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  const listeners = new Map();
  const dispatch = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const fn of [...set]) {
      try { fn(payload); } catch (e) { console.error(e); }
    }
  };
  const events = label === "main" || label === "quick";
  const shell = {
    label,
    invoke: (command, args) => post({ op: "invoke", cmd: String(command), args: args === undefined ? {} : args }),
    listen: (event, fn) => {
      if (!events) return Promise.reject("events are not allowed for window " + label);
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(fn); });
    },
    emitTo: (target, event, payload) =>
      post({ op: "emit", target: String(target), event: String(event), payload: payload === undefined ? null : payload })
        .then(() => undefined),
  };
  if (label === "main") {
    shell.notification = Object.freeze({
      isPermissionGranted: () => post({ op: "notify.granted" }),
      requestPermission: () => post({ op: "notify.request" }),
      notify: (n) => post({ op: "notify.send", title: String((n && n.title) || ""), body: String((n && n.body) || "") })
        .then(() => undefined),
    });
  }
  Object.defineProperty(window, "__MORVALEN_SHELL__", { value: Object.freeze(shell) });
  Object.defineProperty(window, "__MORVALEN_SHELL_DISPATCH__", { value: dispatch });
})();)JS";

}  // namespace

std::string shell_script(std::string_view label) {
  std::string script(kScript);
  const auto at = script.find("__LABEL__");
  // Dumping the label as JSON gives a quoted, escaped literal: main becomes "main" with its
  // quotes. 9 is the length of __LABEL__, which occurs once.
  script.replace(at, 9, nlohmann::json(std::string(label)).dump());
  return script;
}

}  // namespace morvalen::shell

/*
 * Answers two commands from fixed or context values and checks the space argument for quick_open.
 */
#include "app/platform_commands.hpp"

namespace morvalen {

void capture_permission(const std::shared_ptr<CommandCall>& call) { call->ok(true); }

void platform_info(const std::shared_ptr<CommandCall>& call) {
  // Ordered keys: os, then version.
  shell::Json info = shell::Json::object();
  info["os"] = "windows";
  info["version"] = call->app().context().version;
  call->ok(std::move(info));
}

// A missing result comes with a failure in args, so the caller tests args_ok before it reads the
// value. The comparison is exact: "Codes" is refused.
std::optional<std::string> read_space(ArgReader& args, std::string_view key) {
  auto space = args.text(key);
  if (!space) return std::nullopt;
  if (*space != "codes" && *space != "passwords") {
    args.fail(key, "expected \"codes\" or \"passwords\"");
    return std::nullopt;
  }
  return space;
}

}  // namespace morvalen

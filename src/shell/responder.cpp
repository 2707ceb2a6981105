/*
 * Passes on a command's first answer only; a later resolve or reject is silently ignored.
 */
#include "shell/types.hpp"

namespace morvalen::shell {

void Responder::resolve(Json value) {
  if (answered_.exchange(true)) return;
  deliver(true, std::move(value));
}

void Responder::reject(std::string text) {
  if (answered_.exchange(true)) return;
  deliver(false, Json(std::move(text)));
}

}  // namespace morvalen::shell

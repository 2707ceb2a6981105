#pragma once

#include <memory>
#include <string>

#include "common/error_code.hpp"
#include "common/json_args.hpp"
#include "shell/app_handle.hpp"

namespace morvalen {

// One command call in flight: its arguments, its states and its single answer.
class CommandCall : public std::enable_shared_from_this<CommandCall> {
 public:
  CommandCall(shell::AppHandle& app, shell::Invocation invocation)
      : app_(app), inv_(std::move(invocation)), args_(inv_.command, inv_.args) {}

  shell::AppHandle& app() { return app_; }
  const std::string& command() const { return inv_.command; }
  const std::string& window() const { return inv_.window; }
  ArgReader& args() { return args_; }

  // A managed state, or a refusal when the shell does not manage it.
  template <typename T>
  std::shared_ptr<T> state() {
    auto s = app_.states().get<T>();
    if (!s) refuse("state not managed for command `" + inv_.command + "`");
    return s;
  }

  // After reading arguments: true when they were all readable; otherwise the call
  // has been refused with the shell's argument error.
  bool args_ok() {
    if (args_.ok()) return true;
    refuse(args_.error());
    return false;
  }

  void ok(shell::Json value = nullptr) { inv_.responder->resolve(std::move(value)); }
  void fail(ErrorCode code) { inv_.responder->reject(std::string(error_text(code))); }
  // 255 answers null; any other status its code's text.
  void answer_status(Status status) {
    if (const auto code = status_error(status)) fail(*code);
    else ok();
  }
  void refuse(std::string text) { inv_.responder->reject(std::move(text)); }

  // Starts the body of a task command on the async runtime; the call stays alive
  // until the body has answered.
  void spawn(std::function<asio::awaitable<void>(std::shared_ptr<CommandCall>)> body) {
    auto self = shared_from_this();
    app_.runtime().spawn([self, body = std::move(body)]() -> asio::awaitable<void> {
      try {
        co_await body(self);
      } catch (...) {
        self->fail(ErrorCode::failed);
      }
      // A body that forgot to answer must not leave the page waiting.
      self->fail(ErrorCode::failed);
    });
  }

 private:
  shell::AppHandle& app_;
  shell::Invocation inv_;
  ArgReader args_;
};

}  // namespace morvalen

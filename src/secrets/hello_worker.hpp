#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/error_code.hpp"
#include "common/secure_buffer.hpp"
#include "platform/hello.hpp"

namespace morvalen {

inline constexpr std::string_view kHelloThreadName = "morvalen-biometric";

// Runs body on a plain thread of its own, named kHelloThreadName (as far as the
// platform's name length allows), set up for Hello calls, and joins it. A failed
// set-up is logged as "ro-init" and the body still runs. False: the thread could
// not be started, or the body threw.
bool run_on_hello_thread(platform::Hello& hello, const std::function<void()>& body);

// The worker's result, or R{} (which every worker result makes a failure) when the
// thread could not be started or the worker threw.
template <typename R>
R run_hello_thread(platform::Hello& hello, const std::function<R()>& worker) {
  std::optional<R> result;
  const bool ran = run_on_hello_thread(hello, [&] { result.emplace(worker()); });
  if (!ran || !result) return R{};
  return std::move(*result);
}

// A worker's bare status: failed until the worker says otherwise.
struct WorkerStatus {
  Status status = to_status(ErrorCode::failed);
};

// The dialog focus helper: about two minutes of keeping the OS's verification
// dialog in front, ending early once done is set.
inline constexpr int kDialogFocusIterations = 1200;
inline constexpr std::chrono::milliseconds kDialogFocusInterval{100};

void dialog_focus_loop(platform::Hello& hello, const std::atomic<bool>& done,
                       int iterations = kDialogFocusIterations,
                       std::chrono::milliseconds interval = kDialogFocusInterval);

// Starts the loop on a detached thread and answers its done flag.
std::shared_ptr<std::atomic<bool>> start_dialog_focus_helper(
    std::shared_ptr<platform::Hello> hello);

// A focus helper for the span of one call that may show the dialog: it is told to
// stop when this goes, whatever the call's outcome.
class DialogFocus {
 public:
  explicit DialogFocus(std::shared_ptr<platform::Hello> hello)
      : done_(start_dialog_focus_helper(std::move(hello))) {}
  ~DialogFocus() { done_->store(true); }
  DialogFocus(const DialogFocus&) = delete;
  DialogFocus& operator=(const DialogFocus&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> done_;
};

// The log labels of one key retrieval (creation or opening).
struct RetrievalLabels {
  std::string_view call;        // a failed call, and a status other than success
  std::string_view status;      // reading the status
  std::string_view credential;  // reading the key
};

struct RetrievedKey {
  Status status = to_status(ErrorCode::failed);
  std::shared_ptr<platform::HelloKey> key;  // null with kStatusOk: no such key
};

// Logs what failed under its label. With absent_ok, a NotFound status answers
// success without a key and without a line.
RetrievedKey take_retrieval(const platform::Hello::Retrieval& retrieval,
                            const RetrievalLabels& labels, bool absent_ok = false);

struct SignOutcome {
  Status status = to_status(ErrorCode::failed);
  bool cancelled = false;  // the user cancelled or chose the password: no error
  SecureBuffer signature;  // with kStatusOk
};

// Signs data with key under a focus helper. Lines go under label and label with
// "-buffer", "-status", "-result" and "-copy"; a signature shorter than min_bytes
// is logged as label "short-signature" and fails (it is wiped).
SignOutcome sign_with_key(const std::shared_ptr<platform::Hello>& hello, platform::HelloKey& key,
                          std::span<const std::uint8_t> data, std::string_view label,
                          std::size_t min_bytes);

}  // namespace morvalen

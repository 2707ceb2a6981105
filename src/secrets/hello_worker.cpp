/*
 * Runs Hello work on a thread of its own, keeps the OS dialog in front meanwhile, and reduces the
 * platform's results to a status with a key or signature. Retrieval and signing share one scheme:
 * a failed step is logged under a label for that step, then the key status is judged, and only
 * then is the payload checked and handed on.
 */
#include "secrets/hello_worker.hpp"

#include <pthread.h>

#include <string>
#include <thread>

#include "secrets/biometric_log.hpp"

namespace morvalen {
namespace {

// Linux keeps at most 15 bytes of a thread's name.
void name_this_thread() {
  // The name is 18 bytes long and a longer one than the limit is refused outright, so it is cut to
  // "morvalen-biomet".
  const std::string name(kHelloThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
}

std::string with_suffix(std::string_view label, std::string_view suffix) {
  std::string out(label);
  out.append(suffix);
  return out;
}

}  // namespace

bool run_on_hello_thread(platform::Hello& hello, const std::function<void()>& body) {
  // A plain bool is enough: the worker writes it, and it is read only after join.
  bool completed = false;
  try {
    std::thread worker([&] {
      name_this_thread();
      const auto init = hello.begin_thread();
      if (init) log_hresult("ro-init", *init);
      // An exception leaving a thread's function would end the process, so it stops here and shows
      // up as completed staying false.
      try {
        body();
        completed = true;
      } catch (...) {
      }
      // Only a set-up that succeeded is undone, and this happens even when the body threw.
      if (!init) hello.end_thread();
    });
    worker.join();
  } catch (...) {
    return false;  // the thread could not be started
  }
  return completed;
}

void dialog_focus_loop(platform::Hello& hello, const std::atomic<bool>& done, int iterations,
                       std::chrono::milliseconds interval) {
  for (int i = 0; i < iterations; ++i) {
    // The flag is read once per round, so the loop can outlast it by one interval; with the
    // defaults it gives up after 1200 rounds of 100 ms, or 120 seconds.
    if (done.load()) return;
    hello.bring_dialog_forward();
    std::this_thread::sleep_for(interval);
  }
}

std::shared_ptr<std::atomic<bool>> start_dialog_focus_helper(
    std::shared_ptr<platform::Hello> hello) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // The detached thread may outlive the DialogFocus that started it, so it shares ownership of
    // both hello and the flag.
    std::thread([hello = std::move(hello), done] { dialog_focus_loop(*hello, *done); }).detach();
  } catch (...) {
    // Without the helper the dialog may open behind other windows; the call still works.
  }
  return done;
}

RetrievedKey take_retrieval(const platform::Hello::Retrieval& retrieval,
                            const RetrievalLabels& labels, bool absent_ok) {
  const Status failed = to_status(ErrorCode::failed);
  if (const auto& f = retrieval.failure) {
    switch (f->step) {
      case platform::HelloStep::status:
        log_hresult(labels.status, f->hresult);
        break;
      case platform::HelloStep::result:
      case platform::HelloStep::copy:
        log_hresult(labels.credential, f->hresult);
        break;
      case platform::HelloStep::buffer:
      case platform::HelloStep::call:
        log_hresult(labels.call, f->hresult);
        break;
    }
    return {failed, nullptr};
  }
  if (retrieval.status != platform::key_status::success) {
    // Tested before log_key_status, which would otherwise write a line for an expected absence.
    if (absent_ok && retrieval.status == platform::key_status::not_found) {
      return {kStatusOk, nullptr};
    }
    return {to_status(log_key_status(labels.call, retrieval.status)), nullptr};
  }
  if (!retrieval.key) {
    // Success without a key has no error value to report, so the line shows 0x00000000.
    log_hresult(labels.credential, 0);
    return {failed, nullptr};
  }
  return {kStatusOk, retrieval.key};
}

SignOutcome sign_with_key(const std::shared_ptr<platform::Hello>& hello, platform::HelloKey& key,
                          std::span<const std::uint8_t> data, std::string_view label,
                          std::size_t min_bytes) {
  platform::HelloKey::Signature signed_data;
  {
    // The inner block tells the helper to stop as soon as the request returns, before the result
    // is examined.
    DialogFocus focus(hello);
    signed_data = key.request_sign(data);
  }
  if (const auto& f = signed_data.failure) {
    switch (f->step) {
      case platform::HelloStep::buffer:
        log_hresult(with_suffix(label, "-buffer"), f->hresult);
        break;
      case platform::HelloStep::call:
        log_hresult(label, f->hresult);
        break;
      case platform::HelloStep::status:
        log_hresult(with_suffix(label, "-status"), f->hresult);
        break;
      case platform::HelloStep::result:
        log_hresult(with_suffix(label, "-result"), f->hresult);
        break;
      case platform::HelloStep::copy:
        log_hresult(with_suffix(label, "-copy"), f->hresult);
        break;
    }
    // A default SignOutcome already has the failed status, an unset cancelled flag and no
    // signature.
    return {};
  }
  const std::uint32_t status = signed_data.status;
  // Returned before any logging, so a user's refusal leaves no line.
  if (status == platform::key_status::user_canceled ||
      status == platform::key_status::user_prefers_password) {
    return {kStatusOk, true, {}};
  }
  if (status != platform::key_status::success) {
    return {to_status(log_key_status(label, status)), false, {}};
  }
  if (signed_data.bytes.size() < min_bytes) {
    write_biometric_log(label, "short-signature");
    return {};  // the short signature wipes itself
  }
  return {kStatusOk, false, std::move(signed_data.bytes)};
}

}  // namespace morvalen

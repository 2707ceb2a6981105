#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/secure_buffer.hpp"
#include "common/wait_slot.hpp"

namespace morvalen::bridge {

using PromptClock = std::chrono::steady_clock;

// What the user decided on a sign-in prompt.
struct SigninGrant {
  std::string grant_id;
  std::string user_id;
  std::string email;
  SecureBuffer wrap_key;  // 32 bytes
};
struct SigninAnswer {
  enum class Kind { denied, failed, grant };
  Kind kind = Kind::failed;
  std::optional<SigninGrant> grant;
};

struct PromptTimes {
  std::chrono::milliseconds pair{120'000};
  std::chrono::milliseconds signin_consent{120'000};
  std::chrono::milliseconds signin_paired{30'000};
  std::chrono::milliseconds hold{60'000};
};

// The one prompt of a kind that may wait for the user, and the refusal's hold.
template <typename Answer>
class PromptSlot {
 public:
  using Channel = WaitSlot<Answer>;

  std::mutex mutex;
  struct Waiting {
    std::uint64_t id = 0;
    std::shared_ptr<Channel> channel;
  };
  std::optional<Waiting> pending;
  std::optional<PromptClock::time_point> hold_until;
  std::uint64_t next_request_id = 0;

  // The answer commands' side: delivers to the waiting request with this id (any
  // id when none is given). False when nobody of that id was waiting or it had gone.
  bool answer(std::optional<std::uint64_t> id, Answer value) {
    std::shared_ptr<Channel> channel;
    {
      std::lock_guard lock(mutex);
      if (!pending || (id && pending->id != *id)) return false;
      channel = std::move(pending->channel);
      pending.reset();
    }
    return channel->deliver(std::move(value));
  }
};

}  // namespace morvalen::bridge

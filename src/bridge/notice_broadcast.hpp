#pragma once

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace morvalen::bridge {

inline constexpr std::size_t kNoticeSlots = 16;

// One subscriber's view of the broadcast: the latest notices (the oldest are lost
// beyond 16) and a wake-up for the coroutine that reads them.
class NoticeReceiver {
 public:
  explicit NoticeReceiver(const asio::any_io_executor& executor) : signal_(executor, 1) {}

  // The next notice, waiting for one; nullopt once closed. Calling it again says the
  // notice it gave was delivered.
  asio::awaitable<std::optional<nlohmann::json>> next();
  void close();
  // Until every notice sent to it was delivered, or it closed; false when `limit` ran out.
  bool wait_delivered(std::chrono::steady_clock::time_point limit);

 private:
  friend class NoticeBroadcast;
  void push(const nlohmann::json& notice);

  std::mutex mutex_;
  std::condition_variable settled_;
  std::deque<nlohmann::json> pending_;
  bool in_hand_ = false;  // given by next(), not yet delivered
  bool closed_ = false;
  asio::experimental::concurrent_channel<void(std::error_code, bool)> signal_;
};

// Sends never wait and never fail; with nobody subscribed a notice is dropped.
class NoticeBroadcast {
 public:
  std::shared_ptr<NoticeReceiver> subscribe(const asio::any_io_executor& executor);
  void send(const nlohmann::json& notice);
  std::size_t subscribers();
  // Until every live subscriber delivered what was sent before: the exit waits on it so that a
  // connected extension learns of the lock. False when `timeout` ran out (a peer that does not
  // read).
  bool flush(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<NoticeReceiver>> receivers_;
};

}  // namespace morvalen::bridge

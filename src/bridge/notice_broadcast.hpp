#pragma once

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>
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

  // The next notice, waiting for one; nullopt once closed.
  asio::awaitable<std::optional<nlohmann::json>> next();
  void close();

 private:
  friend class NoticeBroadcast;
  void push(const nlohmann::json& notice);

  std::mutex mutex_;
  std::deque<nlohmann::json> pending_;
  bool closed_ = false;
  asio::experimental::concurrent_channel<void(std::error_code, bool)> signal_;
};

// Sends never wait and never fail; with nobody subscribed a notice is dropped.
class NoticeBroadcast {
 public:
  std::shared_ptr<NoticeReceiver> subscribe(const asio::any_io_executor& executor);
  void send(const nlohmann::json& notice);
  std::size_t subscribers();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<NoticeReceiver>> receivers_;
};

}  // namespace morvalen::bridge

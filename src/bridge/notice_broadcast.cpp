/*
 * Fans JSON notices out to subscribers, each with its own bounded queue. send pushes to the live
 * receivers, push wakes the coroutine that reads them, and flush waits until they are delivered.
 * The broadcast holds weak references, so a subscription ends when its last owner lets go.
 */
#include "bridge/notice_broadcast.hpp"

#include <algorithm>

namespace morvalen::bridge {

void NoticeReceiver::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_.clear();
    in_hand_ = false;
  }
  // Waiters see closed_ and return true, so a closed receiver does not hold up a flush.
  settled_.notify_all();
  signal_.close();
}

bool NoticeReceiver::wait_delivered(std::chrono::steady_clock::time_point limit) {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: a notice already taken may still be on its way out.
  return settled_.wait_until(lock, limit, [&] { return closed_ || (pending_.empty() && !in_hand_); });
}

void NoticeReceiver::push(const nlohmann::json& notice) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // A receiver that fell behind loses the oldest notices.
    if (pending_.size() == kNoticeSlots) pending_.pop_front();
    pending_.push_back(notice);
  }
  // When the one slot is full this fails harmlessly, as the wake-up already there leads the reader
  // to the queue.
  signal_.try_send(std::error_code{}, true);
}

std::shared_ptr<NoticeReceiver> NoticeBroadcast::subscribe(const asio::any_io_executor& executor) {
  auto receiver = std::make_shared<NoticeReceiver>(executor);
  std::lock_guard lock(mutex_);
  std::erase_if(receivers_, [](const auto& r) { return r.expired(); });
  receivers_.push_back(receiver);
  return receiver;
}

void NoticeBroadcast::send(const nlohmann::json& notice) {
  std::vector<std::shared_ptr<NoticeReceiver>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : receivers_) {
      if (auto s = r.lock()) live.push_back(std::move(s));
    }
  }
  // The owning pointers keep receivers alive while they are pushed to outside the broadcast's
  // lock.
  for (const auto& r : live) r->push(notice);
}

bool NoticeBroadcast::flush(std::chrono::milliseconds timeout) {
  // One deadline is shared by the receivers, so the timeout bounds the whole flush.
  const auto limit = std::chrono::steady_clock::now() + timeout;
  std::vector<std::shared_ptr<NoticeReceiver>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : receivers_) {
      if (auto s = r.lock()) live.push_back(std::move(s));
    }
  }
  bool all = true;
  // The wait stands left of && so that it still runs after an earlier receiver timed out.
  for (const auto& r : live) all = r->wait_delivered(limit) && all;
  return all;
}

std::size_t NoticeBroadcast::subscribers() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(receivers_.begin(), receivers_.end(),
                                                [](const auto& r) { return !r.expired(); }));
}

}  // namespace morvalen::bridge

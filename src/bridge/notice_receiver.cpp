#include "bridge/notice_broadcast.hpp"

namespace morvalen::bridge {

asio::awaitable<std::optional<nlohmann::json>> NoticeReceiver::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::nullopt;
      if (!pending_.empty()) {
        auto notice = std::move(pending_.front());
        pending_.pop_front();
        in_hand_ = true;
        co_return notice;
      }
      if (in_hand_) {
        in_hand_ = false;  // the one given before is delivered
        settled_.notify_all();
      }
    }
    // The signal holds one wake-up, so a push between the check and the wait is kept.
    std::error_code ec;
    co_await signal_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
  }
}

}  // namespace morvalen::bridge

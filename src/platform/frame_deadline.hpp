#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace morvalen::platform {

// How long a frame that has begun may take to arrive in full.
inline constexpr std::chrono::seconds kFrameCompletionLimit{10};

// Closes the reading side of a connection whose frame has begun but not completed in
// time, so a peer that sends a byte and stalls cannot hold a connection slot; between
// frames it may stay as long as it likes. Everything runs on the socket's strand.
template <typename Socket>
class FrameDeadline {
 public:
  explicit FrameDeadline(Socket& socket, std::chrono::steady_clock::duration limit = kFrameCompletionLimit)
      : limit_(limit), timer_(socket.get_executor()), shared_(std::make_shared<Shared>(&socket)) {}
  ~FrameDeadline() {
    shared_->socket = nullptr;
    timer_.cancel();
  }
  FrameDeadline(const FrameDeadline&) = delete;
  FrameDeadline& operator=(const FrameDeadline&) = delete;

  // The first byte of a frame has come.
  void begun() {
    const std::uint64_t generation = ++shared_->generation;
    timer_.expires_after(limit_);
    timer_.async_wait([shared = shared_, generation](std::error_code ec) {
      if (ec || !shared->socket || shared->generation != generation) return;
      shared->expired = true;
      std::error_code ignored;
      shared->socket->cancel(ignored);
    });
  }
  // The frame is complete.
  void completed() {
    ++shared_->generation;
    timer_.cancel();
  }
  bool expired() const { return shared_->expired; }

 private:
  struct Shared {
    explicit Shared(Socket* s) : socket(s) {}
    Socket* socket;
    std::uint64_t generation = 0;
    bool expired = false;
  };
  std::chrono::steady_clock::duration limit_;
  asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace morvalen::platform

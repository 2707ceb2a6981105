#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace morvalen::testing {

// A small HTTP/1.1 server on 127.0.0.1 at a free port, serving fixed replies by path
// and counting requests. A held path answers only after release(), so a test can
// act while a transfer is in flight.
class LoopbackServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool held = false;
  };

  LoopbackServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

  void serve(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }

  int hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

  // Waits until the path was asked for `count` times; false after a generous bound.
  bool wait_for_hits(const std::string& path, int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      const auto it = hits_.find(path);
      return it != hits_.end() && it->second >= count;
    });
  }

  // Answers what is held; later asks of the replies served so far are answered at once, and
  // a held reply served after this holds again.
  void release() {
    {
      std::lock_guard lock(mutex_);
      for (auto& [path, reply] : replies_) reply.held = false;
    }
    asio::post(io_, [this] { release_held(); });
  }

 private:
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      auto conn = std::make_shared<Connection>(std::move(socket));
      asio::async_read_until(conn->socket, conn->in, "\r\n\r\n",
                             [this, conn](std::error_code ec, std::size_t) {
                               if (!ec) on_request(conn);
                             });
      accept();
    });
  }

  struct Connection {
    explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    asio::streambuf in;
    std::string out;
  };

  void on_request(const std::shared_ptr<Connection>& conn) {
    std::istream request(&conn->in);
    std::string method, target;
    request >> method >> target;
    const std::string path = target.substr(0, target.find('?'));
    Reply reply{404, "not found", false};
    {
      std::lock_guard lock(mutex_);
      if (const auto it = replies_.find(path); it != replies_.end()) reply = it->second;
      ++hits_[path];
    }
    changed_.notify_all();
    conn->out = "HTTP/1.1 " + std::to_string(reply.status) +
                " X\r\nContent-Length: " + std::to_string(reply.body.size()) +
                "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n" +
                reply.body;
    auto send = [conn] {
      asio::async_write(conn->socket, asio::buffer(conn->out),
                        [conn](std::error_code, std::size_t) { conn->socket.close(); });
    };
    if (reply.held) {
      held_.push_back(send);
    } else {
      send();
    }
  }

  void release_held() {
    auto held = std::move(held_);
    for (auto& send : held) send();
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  std::vector<std::function<void()>> held_;  // only touched on the server thread
};

}  // namespace morvalen::testing

#pragma once
// A blocking WebSocket client for tests, on the project's own client over a real socket.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "web/websocket.hpp"

namespace korvane::test {

class WsTestClient {
 public:
  // Connects to ws://host:port/; throws std::runtime_error when the connection fails.
  WsTestClient(int port, const std::string& host = "127.0.0.1") {
    std::promise<std::string> connected;
    auto done = connected.get_future();
    web::ws_connect(loop_.loop(), host, port, "/", [this, &connected](web::WsConnectionPtr c, const std::string& err) {
      if (!c) {
        connected.set_value(err.empty() ? "connection failed" : err);
        return;
      }
      conn_ = c;
      c->start({.on_messages =
                    [this](std::span<const web::WsMessage> messages) {
                      std::lock_guard lock(mutex_);
                      for (const auto& m : messages) messages_.emplace_back(m.data);
                      cv_.notify_all();
                    },
                .on_close =
                    [this](const web::WsClose& close) {
                      std::lock_guard lock(mutex_);
                      closed_ = true;
                      close_code_ = close.code;
                      cv_.notify_all();
                    }});
      connected.set_value("");
    });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) throw std::runtime_error("connect timed out");
    auto err = done.get();
    if (!err.empty()) throw std::runtime_error(err);
  }
  ~WsTestClient() { close(); }

  void send(std::string text) {
    auto c = conn_;
    loop_.loop().post([c, text = std::move(text)]() mutable { c->send(std::move(text)); });
  }
  void close() {
    if (!conn_) return;
    auto c = conn_;
    loop_.loop().post([c] { c->close(); });
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return closed_; });
    conn_.reset();
  }

  // The next message, oldest first.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
    auto m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  // The close code once the connection has ended (1006 without a close frame); absent if it is
  // still open after `timeout`.
  std::optional<int> wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return closed_; })) return std::nullopt;
    return close_code_;
  }

  // The first message that satisfies `want`, skipping the others.
  std::optional<std::string> next_matching(const std::function<bool(const std::string&)>& want,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = next(left);
      if (!m) return std::nullopt;
      if (want(*m)) return m;
    }
  }

 private:
  web::LoopThread loop_;
  web::WsConnectionPtr conn_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;
  bool closed_ = false;
  int close_code_ = 1006;
};

}  // namespace korvane::test

#pragma once
// One WebSocket connection, server or client side: a read loop, a send queue with one write in
// flight, and a close that waits for the queue. All of its state lives on its loop's thread.
#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "web/detail/coalescing_socket.hpp"
#include "web/websocket.hpp"

namespace korvane::web::detail {

class WsSession final : public WsConnection, public std::enable_shared_from_this<WsSession> {
 public:
  using Stream = boost::beast::websocket::stream<CoalescingSocket>;

  WsSession(boost::asio::ip::tcp::socket socket, std::string target);
  Stream& stream() { return ws_; }
  boost::asio::ip::tcp::socket& socket() { return ws_.next_layer().socket(); }

  void start(Handlers handlers) override;
  void send(std::string data, bool binary) override;
  void send_text_now(std::string_view text) override;
  void send_texts_now(const std::vector<std::string>& texts) override;
  void send_text_frames_now(std::string_view frames) override;
  // Server side, after the handshake: texts may be framed and written from any thread.
  void allow_direct_texts() { direct_texts_ = true; }
  void close(int code, std::string reason) override;
  void abort() override;
  void pause_reading() override;
  void resume_reading() override;
  std::size_t queued_bytes() const override { return queued_bytes_; }
  int release_socket() override;
  const std::string& target() const override { return target_; }

  // Settings both sides share: no idle timeout, messages up to `max_message`, no fragmentation.
  static void configure(Stream& ws, bool server, std::size_t max_message = 64 * 1024 * 1024);
  // Server side, before start: the unsent bytes above which the peer counts as not reading.
  void limit_queue(std::size_t max_queued_bytes, std::string peer) {
    max_queued_ = max_queued_bytes;
    peer_ = std::move(peer);
  }

 private:
  struct Outgoing {
    std::string data;
    bool binary;
  };

  void write_frames_now(std::string_view frames);
  void do_read();
  void on_read(boost::beast::error_code ec, std::size_t bytes);
  void enqueue(std::string data, bool binary);
  void do_write();
  void on_write(boost::beast::error_code ec, std::size_t bytes);
  void do_close();
  void fail(boost::beast::error_code ec);
  void end(WsClose info);
  bool over_queue_limit(std::size_t more) const;
  void overflow();

  Stream ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  Handlers handlers_;
  std::string target_;
  boost::beast::websocket::close_reason close_reason_;
  bool started_ = false;
  bool reading_ = false;
  bool paused_ = false;
  bool writing_ = false;
  bool close_requested_ = false;
  bool closing_ = false;
  bool ended_ = false;
  std::atomic<bool> direct_texts_{false};
  // Messages given to `send` and not yet written; while there are any, texts go the same way.
  std::atomic<std::size_t> queued_sends_{0};
  std::size_t max_queued_ = 0;
  std::string peer_;
  std::atomic<bool> overflowed_{false};
};

}  // namespace korvane::web::detail

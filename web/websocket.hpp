#pragma once
// WebSocket server and client connections on an EventLoop. A connection's callbacks all run on
// its loop's thread; sending, closing and aborting may be called from any thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "web/event_loop.hpp"
#include "web/origin_policy.hpp"

namespace korvane::web {

struct WsClose {
  int code = 1006;      // the peer's close code; 1006 when the connection ended without one
  std::string reason;   // the peer's close reason, or what went wrong
  bool clean = false;   // a close frame was received
};

// A received message, valid only during the call that hands it over. At least
// WS_MESSAGE_PADDING readable bytes follow `data`, for parsers that read ahead.
struct WsMessage {
  std::string_view data;
  bool binary = false;
};
inline constexpr std::size_t WS_MESSAGE_PADDING = 64;

class WsConnection {
 public:
  struct Handlers {
    // The messages of one read of the socket, in order.
    std::function<void(std::span<const WsMessage> messages)> on_messages;
    // Called once, when the connection has ended for whatever reason; the handlers are then dropped.
    std::function<void(const WsClose&)> on_close;
  };

  virtual ~WsConnection() = default;

  // Loop thread, once: installs the handlers and starts reading.
  virtual void start(Handlers handlers) = 0;
  // Any thread: one message, behind those sent before it. A thread other than the loop's writes
  // it to the socket itself when nothing else is waiting to go out, so a stream of messages from
  // that thread need not wake the loop for each; on the loop's thread everything sent during one
  // callback leaves in one write after it.
  virtual void send(std::string_view data, bool binary = false) = 0;
  // Any thread: several messages at once, as one `send` each.
  virtual void send_many(std::span<const WsMessage> messages) = 0;
  // The same for text frames a server connection sends, framed once by the caller
  // (append_frame without a key): a burst rendered once goes to every client as it is.
  virtual void send_text_frames(std::string_view frames) = 0;
  // Loop thread: what was sent so far leaves now instead of after the current callback, so that a
  // relay passing on each read's messages writes them while it reads the next.
  virtual void flush_now() = 0;
  // Any thread: a close frame after what was sent before; nothing sent later goes out. Codes that
  // may not be sent become 1011. The connection ends when the peer answers, or after 5 s.
  virtual void close(int code = 1000, std::string reason = {}) = 0;
  // Any thread: drops the TCP connection at once.
  virtual void abort() = 0;

  // Loop thread: flow control for a peer whose messages cannot be taken as fast as they come.
  virtual void pause_reading() = 0;
  virtual void resume_reading() = 0;
  // Any thread: bytes sent and not yet taken by the socket.
  virtual std::size_t queued_bytes() const = 0;

  // The request target of the upgrade ("/"), on the server side.
  virtual const std::string& target() const = 0;
  // The peer's address and port ("127.0.0.1:40312").
  virtual const std::string& peer() const = 0;
};

using WsConnectionPtr = std::shared_ptr<WsConnection>;

// What a connection may hold. A received message above `max_message_bytes` closes the connection
// with 1009; a peer that falls behind by more than `max_queued_bytes` of unsent messages is closed
// with 1008 and logged (0: no cap, for a peer that paces itself). `max_connections` bounds a
// server's open and upgrading connections (503 above it).
struct WsLimits {
  std::size_t max_message_bytes = 1024 * 1024;
  std::size_t max_queued_bytes = 0;
  int max_connections = 256;
};

// Accepts WebSocket upgrades under the origin policy; a refused upgrade is answered 403 with a
// JSON error and never reaches `on_open`.
class WsServer {
 public:
  // Runs on the loop thread with a connection that is not reading yet.
  using OnOpen = std::function<void(WsConnectionPtr)>;

  WsServer(EventLoop& loop, OriginPolicy policy, OnOpen on_open, WsLimits limits = {});
  ~WsServer();

  // Loop thread (or before the loop runs). Throws std::system_error when the port cannot be bound.
  void listen(const std::string& host, int port);
  // Loop thread: stop accepting and drop every open connection.
  void close();
  // Loop thread: stop accepting and close every open connection with `code`; `done` runs on the
  // loop thread once all of them have ended their TCP connections, those still open after
  // `patience` dropped.
  void shut_down(int code, std::string reason, std::chrono::milliseconds patience, std::function<void()> done);
  int port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Connects to ws://host:port{target}; `done` runs on the loop thread with a connection that is
// not reading yet, or with null and the error's text.
using WsConnectDone = std::function<void(WsConnectionPtr connection, const std::string& error)>;
void ws_connect(EventLoop& loop, const std::string& host, int port, const std::string& target, WsConnectDone done,
                WsLimits limits = {.max_message_bytes = 64 * 1024 * 1024});

}  // namespace korvane::web

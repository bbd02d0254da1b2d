#pragma once
// WebSocket server and client connections on an EventLoop. A connection's callbacks all run on
// its loop's thread; `send` and `close` may be called from any thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/event_loop.hpp"
#include "web/origin_policy.hpp"

namespace korvane::web {

struct WsClose {
  int code = 1006;      // the peer's close code; 1006 when the connection ended without one
  std::string reason;   // the peer's close reason, or what went wrong
  bool clean = false;   // a close frame was received
};

class WsConnection {
 public:
  struct Handlers {
    // `data` is valid only during the call.
    std::function<void(std::string_view data, bool binary)> on_message;
    // Called once, when the connection has ended for whatever reason; the handlers are then dropped.
    std::function<void(const WsClose&)> on_close;
    // The send queue has been written out.
    std::function<void()> on_drain;
  };

  virtual ~WsConnection() = default;

  // Loop thread, once: installs the handlers and starts reading.
  virtual void start(Handlers handlers) = 0;
  // Queued behind earlier messages; one write is in flight at a time.
  virtual void send(std::string data, bool binary = false) = 0;
  // Any thread: a text message that the calling thread writes to the socket itself when nothing
  // is waiting to go out, so a stream of small messages need not wake the loop for each. Use it
  // for all of a connection's texts, or they may overtake those given to `send`. Server side;
  // elsewhere it is `send`.
  virtual void send_text_now(std::string_view text) = 0;
  // Several texts in one write.
  virtual void send_texts_now(const std::vector<std::string>& texts) = 0;
  // The same for texts already framed by `append_server_text_frame`: a burst rendered once goes
  // to every client as it is.
  virtual void send_text_frames_now(std::string_view frames) = 0;
  // A close frame after the queued messages. Codes that may not be sent become 1011.
  virtual void close(int code = 1000, std::string reason = {}) = 0;
  // Drops the TCP connection at once.
  virtual void abort() = 0;

  // Loop thread: flow control for a relay whose other side cannot keep up.
  virtual void pause_reading() = 0;
  virtual void resume_reading() = 0;
  virtual std::size_t queued_bytes() const = 0;

  // Loop thread, before `start`: hands the socket over to a caller that speaks the frames itself
  // (the proxy's relay) and returns its descriptor, or -1. The connection is inert afterwards.
  virtual int release_socket() = 0;

  // The request target of the upgrade ("/"), on the server side.
  virtual const std::string& target() const = 0;
};

using WsConnectionPtr = std::shared_ptr<WsConnection>;

// Appends one server text frame holding `text`: FIN, text opcode, the length in its shortest
// form, no mask.
void append_server_text_frame(std::string& out, std::string_view text);

// What a server's connections may hold. A received message above `max_message_bytes` closes the
// connection with 1009; a client that falls behind by more than `max_queued_bytes` of unsent
// messages is closed with 1008 and logged (0: no cap, for a relay that paces itself).
struct WsLimits {
  std::size_t max_message_bytes = 1024 * 1024;
  std::size_t max_queued_bytes = 0;
  int max_connections = 256;  // open and upgrading connections; 503 above it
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
  int port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Connects to ws://host:port{target}; `done` runs on the loop thread with a connection that is
// not reading yet, or with null and the error's text.
using WsConnectDone = std::function<void(WsConnectionPtr connection, const std::string& error)>;
void ws_connect(EventLoop& loop, const std::string& host, int port, const std::string& target, WsConnectDone done);

}  // namespace korvane::web

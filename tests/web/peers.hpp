#pragma once
// Test peers written directly on Beast's synchronous API, independent of the layer under test:
// a blocking HTTP request, a WebSocket backend server and a WebSocket UI client.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/blocking_queue.hpp"
#include "tests/web/peer_socket.hpp"

namespace korvane::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request on a fresh connection; `headers` are added as given (a "Host" among them replaces
// the default one).
inline HttpAnswer http_request(int port, const std::string& method, const std::string& target,
                               const std::string& body = {},
                               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.method_string(method);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : headers) req.set(k, v);
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == "HEAD");
  http::read(stream, buffer, parser);
  auto& res = parser.get();
  HttpAnswer a;
  a.status = res.result_int();
  for (auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = std::string(f.value());
  }
  a.body = res.body();
  return a;
}

// One WebSocket frame written straight to a socket descriptor, masked when a client sends it. Each
// peer's reader thread owns its Beast stream (reading, and answering pings and the close), and a
// Beast stream takes no second thread, so the tests' own sends bypass it. Throws on a failed send.
inline void write_frame(PeerSocket fd, unsigned opcode, const std::string& data, bool masked) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  const char mask_bit = masked ? char(0x80) : char(0);
  if (data.size() < 126) {
    frame += static_cast<char>(data.size() | mask_bit);
  } else if (data.size() <= 0xffff) {
    frame += static_cast<char>(126 | mask_bit);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((data.size() >> shift) & 0xff);
  } else {
    frame += static_cast<char>(127 | mask_bit);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((uint64_t(data.size()) >> shift) & 0xff);
  }
  const size_t header = frame.size();
  frame += data;
  if (masked) {
    const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    frame.insert(header, reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < data.size(); ++i) frame[header + 4 + i] = static_cast<char>(frame[header + 4 + i] ^ key[i % 4]);
  }
  for (size_t sent = 0; sent < frame.size();) {
    const long n = send_some(fd, frame.data() + sent, frame.size() - sent);
    const int error = n < 0 ? socket_error() : 0;
    if (n < 0 && interrupted(error)) continue;
    if (n <= 0) throw beast::system_error(beast::error_code(error, boost::system::system_category()), "send");
    sent += static_cast<size_t>(n);
  }
}

// A close frame: the reader thread owns the stream's reading, so the test cannot run Beast's close
// handshake, which reads too. The peer's answer then ends the reader's read.
inline void write_close_frame(PeerSocket fd, int code, const std::string& reason, bool masked) {
  std::string payload;
  payload += static_cast<char>((code >> 8) & 0xff);
  payload += static_cast<char>(code & 0xff);
  payload += reason.substr(0, 120);
  try {
    write_frame(fd, 0x8, payload, masked);
  } catch (const beast::system_error&) {
    // The peer may be gone already; its end is what the test looks at.
  }
}

struct WsFrame {
  std::string data;
  bool binary = false;
};

// A WebSocket client reading on its own thread into a queue.
class UiClient {
 public:
  // Throws beast::system_error when the connection or the handshake fails.
  explicit UiClient(int port, const std::vector<std::pair<std::string, std::string>>& headers = {}) : ws_(io_) {
    auto& sock = beast::get_lowest_layer(ws_);
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    fd_ = duplicate_socket(beast::get_lowest_layer(ws_).native_handle());
    reader_ = std::thread([this] { read_loop(); });
  }
  // The reader may be closing its socket itself (Beast does on a close frame); the test's own
  // descriptor of it still shuts the connection down, which wakes the reader.
  ~UiClient() {
    shutdown_socket(fd_);
    if (reader_.joinable()) reader_.join();
    close_socket(fd_);
  }

  void send(const std::string& text, bool binary = false) {
    std::lock_guard lock(write_mutex_);
    write_frame(fd_, binary ? 0x2 : 0x1, text, true);
  }
  void close(int code = 1000, const std::string& reason = "ui done") {
    std::lock_guard lock(write_mutex_);
    write_close_frame(fd_, code, reason, true);
  }
  std::optional<WsFrame> next(std::chrono::milliseconds timeout = 5000ms) { return frames_.pop_for(timeout); }
  // Waits until the connection has ended; the close code the peer sent, or 1006 without one.
  std::optional<int> wait_closed(std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return closed_; })) return std::nullopt;
    return close_code_;
  }

 private:
  void read_loop() {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) {
        std::lock_guard lock(mutex_);
        closed_ = true;
        close_code_ = ec == websocket::error::closed ? ws_.reason().code : 1006;
        cv_.notify_all();
        return;
      }
      frames_.push({beast::buffers_to_string(buffer.data()), ws_.got_binary()});
    }
  }

  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
  PeerSocket fd_{};  // the test's own descriptor of the connection, for its sends and the shutdown
  std::mutex write_mutex_;
  FifoQueue<WsFrame> frames_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  int close_code_ = 0;
  std::thread reader_;
};

// A WebSocket backend on a port of its own: each accepted connection is read on its own thread;
// the test sends to a connection by its accept order.
class Backend {
 public:
  Backend() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    acceptor_thread_ = std::thread([this] { accept_loop(); });
  }
  ~Backend() {
    stopping_ = true;
    beast::error_code ec;
#if defined(_WIN32)
    // Winsock wakes a blocking accept when its socket is closed; a shutdown does nothing there.
    acceptor_.close(ec);
#else
    // Closing alone does not wake a blocking accept on Linux; shutting the socket down does.
    shutdown_socket(acceptor_.native_handle());
#endif
    if (acceptor_thread_.joinable()) acceptor_thread_.join();
    acceptor_.close(ec);
    {
      std::lock_guard lock(mutex_);
      for (auto& c : connections_) shutdown_socket(c->fd);
    }
    if (acceptor_thread_.joinable()) acceptor_thread_.join();
    for (auto& c : connections_)
      if (c->reader.joinable()) c->reader.join();
  }

  int port() const { return port_; }

  // Waits for the n-th (from 0) connection.
  bool wait_connection(size_t n, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return connections_.size() > n; });
  }
  size_t connection_count() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  void send(size_t n, const std::string& text, bool binary = false) {
    auto c = at(n);
    std::lock_guard lock(c->write_mutex);
    write_frame(c->fd, binary ? 0x2 : 0x1, text, false);
  }
  void close(size_t n, int code) {
    auto c = at(n);
    std::lock_guard lock(c->write_mutex);
    write_close_frame(c->fd, code, "backend done", false);
  }
  std::optional<WsFrame> next(size_t n, std::chrono::milliseconds timeout = 5000ms) {
    return at(n)->frames.pop_for(timeout);
  }
  std::optional<int> wait_closed(size_t n, std::chrono::milliseconds timeout = 5000ms) {
    auto c = at(n);
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return c->closed; })) return std::nullopt;
    return c->close_code;
  }

 private:
  // Read by its own thread only; the test sends through `fd`, its own descriptor of the connection.
  struct Connection {
    explicit Connection(tcp::socket s) : ws(std::move(s)), fd(duplicate_socket(beast::get_lowest_layer(ws).native_handle())) {}
    ~Connection() { close_socket(fd); }
    websocket::stream<tcp::socket> ws;
    PeerSocket fd;
    std::mutex write_mutex;
    FifoQueue<WsFrame> frames;
    std::thread reader;
    bool closed = false;
    int close_code = 0;
  };

  std::shared_ptr<Connection> at(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return connections_.size() > n; });
    if (connections_.size() <= n) throw std::runtime_error("no backend connection " + std::to_string(n));
    return connections_[n];
  }

  void accept_loop() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      auto c = std::make_shared<Connection>(std::move(socket));
      c->ws.accept(ec);
      if (ec) continue;
      {
        std::lock_guard lock(mutex_);
        connections_.push_back(c);
      }
      cv_.notify_all();
      c->reader = std::thread([this, c] {
        for (;;) {
          beast::flat_buffer buffer;
          beast::error_code ec;
          c->ws.read(buffer, ec);
          if (ec) {
            std::lock_guard lock(mutex_);
            c->closed = true;
            c->close_code = ec == websocket::error::closed ? c->ws.reason().code : 1006;
            cv_.notify_all();
            return;
          }
          c->frames.push({beast::buffers_to_string(buffer.data()), c->ws.got_binary()});
        }
      });
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::thread acceptor_thread_;
};

// An upgrade request by hand, to see how a refused one is answered.
inline HttpAnswer raw_upgrade(int port, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::string>> all = {
      {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  all.insert(all.end(), headers.begin(), headers.end());
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::empty_body> req(http::verb::get, "/", 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : all) req.set(k, v);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(false);
  http::read_header(stream, buffer, parser);
  HttpAnswer a;
  a.status = parser.get().result_int();
  if (a.status != 101) {
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    a.body = parser.get().body();
  }
  for (auto& f : parser.get()) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = std::string(f.value());
  }
  return a;
}

}  // namespace korvane::test

#include <cerrno>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/socket_io.hpp"
#include "web/detail/loop_access.hpp"
#include "web/detail/websocket_session.hpp"
#include "web/websocket.hpp"

namespace korvane::web {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(10);

// The socket as Beast reads the server's answer to the upgrade through it: no byte past the end
// of the answer's head is taken from the socket, so frames the server sends right after its answer
// stay there for the session. It refers to a socket that the connection attempt owns and keeps
// alive while Beast's handshake is pending.
class UpgradeStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit UpgradeStream(tcp::socket& socket) : socket_(&socket) {}
  executor_type get_executor() noexcept { return socket_->get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [socket = socket_, matched = &matched_](auto handler, const MutableBuffers& buffers) {
          read_head(socket, matched, buffers, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_->async_write_some(buffers, std::forward<Token>(token));
  }

  void close() {
    error_code ignored;
    socket_->close(ignored);
  }

 private:
  // Waits until the socket is readable, then takes what it holds up to the blank line that ends
  // the head; `matched` counts the characters of "\r\n\r\n" seen so far, across reads.
  template <class MutableBuffers, class Handler>
  static void read_head(tcp::socket* socket, int* matched, const MutableBuffers& buffers, Handler handler) {
    socket->async_wait(tcp::socket::wait_read, [socket, matched, buffers, handler = std::move(handler)](error_code ec) mutable {
      if (ec) return handler(ec, std::size_t{0});
      char peeked[4096];
      const std::size_t room = std::min(sizeof peeked, net::buffer_size(buffers));
      const auto look = korvane::platform::peek_now(socket->native_handle(), peeked, room);
      if (look.would_block()) return read_head(socket, matched, buffers, std::move(handler));
      if (look.failed()) return handler(error_code(look.error, boost::system::system_category()), std::size_t{0});
      const std::ptrdiff_t n = look.count;
      if (n == 0) return handler(error_code(net::error::eof), std::size_t{0});
      static constexpr char end[] = "\r\n\r\n";
      std::size_t take = static_cast<std::size_t>(n);
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) && *matched < 4; ++i) {
        *matched = peeked[i] == end[*matched] ? *matched + 1 : (peeked[i] == '\r' ? 1 : 0);
        if (*matched == 4) take = i + 1;
      }
      const auto got = korvane::platform::receive_now(socket->native_handle(), peeked, take);
      if (got.count <= 0)
        return handler(got.failed() ? error_code(got.error, boost::system::system_category()) : error_code(net::error::eof),
                       std::size_t{0});
      handler(error_code{}, net::buffer_copy(buffers, net::buffer(peeked, static_cast<std::size_t>(got.count))));
    });
  }

  tcp::socket* socket_;
  int matched_ = 0;
};

// What Beast does with the stream when the upgrade fails or times out: the socket simply closes.
void beast_close_socket(UpgradeStream& s) { s.close(); }
template <class Handler>
void async_teardown(beast::role_type, UpgradeStream& s, Handler&& handler) {
  net::post(s.get_executor(), [handler = std::forward<Handler>(handler)]() mutable { handler(error_code{}); });
}

// Resolve, connect and handshake, with one deadline over all three.
struct Connector : std::enable_shared_from_this<Connector> {
  Connector(net::io_context& io, std::string host, int port, std::string target, WsLimits limits, WsConnectDone done)
      : io(io), resolver(io), timer(io), socket(io), host(std::move(host)), port(port), target(std::move(target)),
        limits(limits), done(std::move(done)) {}

  net::io_context& io;
  tcp::resolver resolver;
  net::steady_timer timer;
  tcp::socket socket;
  std::optional<websocket::stream<UpgradeStream>> ws;
  websocket::response_type answer;
  std::string host;
  int port;
  std::string target;
  WsLimits limits;
  WsConnectDone done;
  bool finished = false;
  bool timed_out = false;

  // An IPv6 literal is bracketed in URLs and in the Host header.
  std::string authority() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
  std::string url() const { return "ws://" + authority() + target; }

  void begin() {
    timer.expires_after(CONNECT_TIMEOUT);
    timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->finished) return;
      self->timed_out = true;
      self->resolver.cancel();
      error_code ignored;
      self->socket.close(ignored);
    });
    resolver.async_resolve(host, std::to_string(port), [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
      if (ec) return self->finish(ec);
      net::async_connect(self->socket, results, [self](error_code ec, const tcp::endpoint&) {
        if (ec) return self->finish(ec);
#if defined(_WIN32)
        // The head's peeks cannot ask per call there.
        error_code ignored;
        self->socket.non_blocking(true, ignored);
#endif
        self->handshake();
      });
    });
  }

  void handshake() {
    ws.emplace(socket);
    ws->async_handshake(answer, authority(), target, [self = shared_from_this()](error_code ec) { self->finish(ec); });
  }

  void finish(error_code ec) {
    if (finished) return;
    finished = true;
    timer.cancel();
    ws.reset();
    if (ec) {
      const std::string why = timed_out ? "timed out" : ec.message();
      done(nullptr, "Cannot connect to " + url() + ": " + why);
      return;
    }
    auto session = std::make_shared<detail::WsSession>(
        io, std::move(socket), detail::WsSessionOptions{.server = false, .target = target, .peer = authority(), .limits = limits});
    done(session, {});
  }
};

}  // namespace

void ws_connect(EventLoop& loop, const std::string& host, int port, const std::string& target, WsConnectDone done,
                WsLimits limits) {
  auto& io = detail::LoopAccess::io(loop);
  auto c = std::make_shared<Connector>(io, host, port, target.empty() ? "/" : target, limits, std::move(done));
  net::dispatch(io, [c] { c->begin(); });
}

}  // namespace korvane::web

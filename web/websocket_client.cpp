#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include "web/detail/loop_access.hpp"
#include "web/detail/websocket_session.hpp"
#include "web/websocket.hpp"

namespace korvane::web {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(10);

// Resolve, connect and handshake, with one deadline over all three.
struct Connector : std::enable_shared_from_this<Connector> {
  Connector(net::io_context& io, std::string host, int port, std::string target, WsConnectDone done)
      : resolver(io), timer(io), session(std::make_shared<detail::WsSession>(tcp::socket(io), target)),
        host(std::move(host)), port(port), target(std::move(target)), done(std::move(done)) {}

  tcp::resolver resolver;
  net::steady_timer timer;
  std::shared_ptr<detail::WsSession> session;
  std::string host;
  int port;
  std::string target;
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
    timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->finished) return;
      self->timed_out = true;
      self->resolver.cancel();
      beast::error_code ignored;
      self->session->socket().close(ignored);
    });
    resolver.async_resolve(host, std::to_string(port),
                           [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                             if (ec) return self->finish(ec);
                             net::async_connect(self->session->socket(), results,
                                                [self](beast::error_code ec, const tcp::endpoint&) {
                                                  if (ec) return self->finish(ec);
                                                  self->handshake();
                                                });
                           });
  }

  void handshake() {
    detail::WsSession::configure(session->stream(), false);
    session->stream().async_handshake(authority(), target,
                                      [self = shared_from_this()](beast::error_code ec) { self->finish(ec); });
  }

  void finish(beast::error_code ec) {
    if (finished) return;
    finished = true;
    timer.cancel();
    if (ec) {
      std::string why = timed_out ? "timed out" : ec.message();
      done(nullptr, "Cannot connect to " + url() + ": " + why);
    } else {
      done(session, {});
    }
  }
};

}  // namespace

void ws_connect(EventLoop& loop, const std::string& host, int port, const std::string& target, WsConnectDone done) {
  auto& io = detail::LoopAccess::io(loop);
  auto c = std::make_shared<Connector>(io, host, port, target.empty() ? "/" : target, std::move(done));
  net::dispatch(io, [c] { c->begin(); });
}

}  // namespace korvane::web

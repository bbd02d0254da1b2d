#include <functional>
#include <system_error>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/logging.hpp"
#include "web/detail/accepting.hpp"
#include "web/detail/loop_access.hpp"
#include "web/detail/websocket_session.hpp"
#include "web/websocket.hpp"

namespace korvane::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t UPGRADE_HEADER_LIMIT = 16 * 1024;
constexpr std::size_t UPGRADE_BUFFER_LIMIT = 32 * 1024;  // bounds trailer fields too
constexpr std::uint64_t UPGRADE_BODY_LIMIT = 16 * 1024;
constexpr auto UPGRADE_TIMEOUT = std::chrono::seconds(30);

}  // namespace

struct WsServer::Impl : std::enable_shared_from_this<WsServer::Impl> {
  Impl(EventLoop& loop, OriginPolicy policy, OnOpen on_open, WsLimits limits)
      : io(detail::LoopAccess::io(loop)), acceptor(io), accept_retry(io), patience(io), policy(std::move(policy)),
        on_open(std::move(on_open)), limits(limits) {}

  net::io_context& io;
  tcp::acceptor acceptor;
  net::steady_timer accept_retry;
  net::steady_timer patience;
  bool accept_paused_logged = false;
  OriginPolicy policy;
  OnOpen on_open;
  WsLimits limits;
  std::vector<std::weak_ptr<detail::WsSession>> sessions;
  int upgrading = 0;
  bool closed = false;
  int bound_port = 0;
  // Set by `shut_down` until every connection has ended.
  std::function<void()> drained;

  int open_connections() {
    std::erase_if(sessions, [](auto& w) { return w.expired(); });
    return static_cast<int>(sessions.size()) + upgrading;
  }

  std::vector<std::shared_ptr<detail::WsSession>> live_sessions() {
    std::vector<std::shared_ptr<detail::WsSession>> live;
    for (auto& w : sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
    return live;
  }

  void stop_accepting() {
    closed = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
  }

  // During a shutdown: once no connection holds its socket any more, the shutdown is done.
  void check_drained() {
    if (!drained) return;
    for (auto& s : live_sessions())
      if (!s->socket_closed()) return;
    patience.cancel();
    sessions.clear();
    auto done = std::move(drained);
    drained = nullptr;
    done();
  }

  void do_accept() {
    acceptor.async_accept(io, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (self->closed) return;
      if (detail::out_of_descriptors(ec)) {
        // Accepting again at once would only fail again: wait for descriptors to free up.
        if (!self->accept_paused_logged)
          korvane::log::root()->error("WebSocket server on port {} cannot accept connections ({}); retrying every {} ms",
                                      self->bound_port, ec.message(), detail::ACCEPT_RETRY.count());
        self->accept_paused_logged = true;
        self->accept_retry.expires_after(detail::ACCEPT_RETRY);
        self->accept_retry.async_wait([self](beast::error_code wait_ec) {
          if (!wait_ec && !self->closed) self->do_accept();
        });
        return;
      }
      if (!ec) {
        self->accept_paused_logged = false;
        self->upgrade(std::move(socket));
      }
      if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
      self->do_accept();
    });
  }

  void refuse(tcp::socket socket, const HttpResponse& refusal, unsigned version) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(refusal.status), version);
    res->set(http::field::content_type, refusal.content_type);
    for (auto& [k, v] : refusal.headers) res->insert(k, v);
    res->keep_alive(false);
    res->body() = refusal.body;
    res->prepare_payload();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    stream->expires_after(std::chrono::seconds(10));
    http::async_write(*stream, *res, [stream, res](beast::error_code, std::size_t) {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  // An upgrade request being read; it counts against the connection cap while it lasts.
  struct Pending {
    beast::tcp_stream stream;
    beast::flat_buffer buffer{UPGRADE_BUFFER_LIMIT};
    http::request_parser<http::string_body> parser;
    std::shared_ptr<Impl> server;
    Pending(tcp::socket s, std::shared_ptr<Impl> server) : stream(std::move(s)), server(std::move(server)) {
      parser.header_limit(UPGRADE_HEADER_LIMIT);
      parser.body_limit(UPGRADE_BODY_LIMIT);
      ++this->server->upgrading;
    }
    ~Pending() { --server->upgrading; }
  };

  // Reads the upgrade request, applies the origin policy and completes the handshake.
  void upgrade(tcp::socket socket) {
    if (open_connections() >= limits.max_connections) {
      auto busy = HttpResponse::failure(503, "Too many connections; try again shortly");
      busy.headers.emplace_back("Retry-After", "1");
      return refuse(std::move(socket), busy, 11);
    }
    auto pending = std::make_shared<Pending>(std::move(socket), shared_from_this());
    pending->stream.expires_after(std::chrono::seconds(30));
    http::async_read(pending->stream, pending->buffer, pending->parser, [pending](beast::error_code ec, std::size_t) {
      auto& self = pending->server;
      if (self->closed) return;
      if (ec) {
        // A request that is not HTTP is answered as such; a peer that went away is not.
        if (!pending->parser.got_some() || ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset)
          return;
        const bool big =
            ec == http::error::header_limit || ec == http::error::buffer_overflow || ec == http::error::body_limit;
        self->refuse(pending->stream.release_socket(),
                     HttpResponse::failure(big ? 431 : 400, big ? "The request is too large"
                                                                : "The request is malformed: " + ec.message()),
                     11);
        return;
      }
      pending->stream.expires_never();
      try {
        self->handshake(pending->stream.release_socket(), pending->parser.release());
      } catch (const std::exception& e) {
        korvane::log::root()->error("WebSocket upgrade failed: {}", e.what());
      }
    });
  }

  // Beast answers the upgrade; the connection then speaks its frames itself.
  void handshake(tcp::socket socket, http::request<http::string_body> request) {
    HttpRequest view;
    view.method = std::string(request.method_string());
    view.target = std::string(request.target());
    for (auto& field : request) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      view.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    std::optional<HttpResponse> refusal;
    if (auto why = policy.refusal(view)) refusal = OriginPolicy::refused(*why);
    else if (!websocket::is_upgrade(request)) refusal = HttpResponse::failure(426, "A WebSocket upgrade is expected here");
    if (refusal) return refuse(std::move(socket), *refusal, request.version());
    auto options = std::make_shared<detail::WsSessionOptions>(
        detail::WsSessionOptions{.server = true, .target = view.target, .peer = detail::peer_of(socket), .limits = limits});
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
    ws->set_option(websocket::stream_base::timeout{UPGRADE_TIMEOUT, websocket::stream_base::none(), false});
    auto req = std::make_shared<http::request<http::string_body>>(std::move(request));
    ++upgrading;
    ws->async_accept(*req, [self = shared_from_this(), ws, req, options](beast::error_code ec) {
      --self->upgrading;
      if (ec || self->closed) return;
      auto session = std::make_shared<detail::WsSession>(self->io, std::move(ws->next_layer()), std::move(*options));
      std::erase_if(self->sessions, [](auto& w) { return w.expired(); });
      self->sessions.push_back(session);
      session->on_socket_closed([weak = std::weak_ptr<Impl>(self)] {
        if (auto server = weak.lock()) server->check_drained();
      });
      if (self->on_open) self->on_open(session);
    });
  }
};

WsServer::WsServer(EventLoop& loop, OriginPolicy policy, OnOpen on_open, WsLimits limits)
    : impl_(std::make_shared<Impl>(loop, std::move(policy), std::move(on_open), limits)) {}

WsServer::~WsServer() {
  impl_->closed = true;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

void WsServer::listen(const std::string& host, int port) {
  const std::string where = host + ":" + std::to_string(port);
  beast::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) throw std::system_error(ec, "bad address " + host);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    throw std::system_error(ec, "cannot listen on " + where);
  }
  impl_->bound_port = a.local_endpoint().port();
  impl_->do_accept();
}

void WsServer::close() {
  impl_->stop_accepting();
  auto live = impl_->live_sessions();
  impl_->sessions.clear();
  for (auto& s : live) s->abort();
}

void WsServer::shut_down(int code, std::string reason, std::chrono::milliseconds patience, std::function<void()> done) {
  auto& i = *impl_;
  i.stop_accepting();
  i.drained = std::move(done);
  for (auto& s : i.live_sessions()) s->close(code, reason);
  i.patience.expires_after(patience);
  i.patience.async_wait([self = impl_](beast::error_code ec) {
    if (ec) return;
    for (auto& s : self->live_sessions()) s->abort();
  });
  i.check_drained();
}

int WsServer::port() const { return impl_->bound_port; }

}  // namespace korvane::web

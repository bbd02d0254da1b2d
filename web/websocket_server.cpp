#include <system_error>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "web/detail/loop_access.hpp"
#include "web/detail/websocket_session.hpp"
#include "web/websocket.hpp"

namespace korvane::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct WsServer::Impl : std::enable_shared_from_this<WsServer::Impl> {
  Impl(EventLoop& loop, OriginPolicy policy, OnOpen on_open)
      : io(detail::LoopAccess::io(loop)), acceptor(io), policy(std::move(policy)), on_open(std::move(on_open)) {}

  net::io_context& io;
  tcp::acceptor acceptor;
  OriginPolicy policy;
  OnOpen on_open;
  std::vector<std::weak_ptr<detail::WsSession>> sessions;
  bool closed = false;
  int bound_port = 0;

  void do_accept() {
    acceptor.async_accept(io, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (self->closed) return;
      if (!ec) self->upgrade(std::move(socket));
      if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
      self->do_accept();
    });
  }

  // Reads the upgrade request, applies the origin policy and completes the handshake.
  void upgrade(tcp::socket socket) {
    struct Pending {
      beast::tcp_stream stream;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      explicit Pending(tcp::socket s) : stream(std::move(s)) {}
    };
    auto pending = std::make_shared<Pending>(std::move(socket));
    pending->stream.expires_after(std::chrono::seconds(30));
    http::async_read(pending->stream, pending->buffer, pending->request,
                     [self = shared_from_this(), pending](beast::error_code ec, std::size_t) {
                       if (ec || self->closed) return;
                       pending->stream.expires_never();
                       self->handshake(pending->stream.release_socket(), std::move(pending->request));
                     });
  }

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
    if (refusal) {
      auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(refusal->status), request.version());
      res->set(http::field::content_type, refusal->content_type);
      res->keep_alive(false);
      res->body() = refusal->body;
      res->prepare_payload();
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      stream->expires_after(std::chrono::seconds(10));
      http::async_write(*stream, *res, [stream, res](beast::error_code, std::size_t) {
        beast::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
      });
      return;
    }
    auto session = std::make_shared<detail::WsSession>(std::move(socket), view.target);
    detail::WsSession::configure(session->stream(), true);
    auto req = std::make_shared<http::request<http::string_body>>(std::move(request));
    session->stream().async_accept(*req, [self = shared_from_this(), session, req](beast::error_code ec) {
      if (ec || self->closed) return;
      std::erase_if(self->sessions, [](auto& w) { return w.expired(); });
      self->sessions.push_back(session);
      session->allow_direct_texts();
      if (self->on_open) self->on_open(session);
    });
  }
};

WsServer::WsServer(EventLoop& loop, OriginPolicy policy, OnOpen on_open)
    : impl_(std::make_shared<Impl>(loop, std::move(policy), std::move(on_open))) {}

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
  impl_->closed = true;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& w : impl_->sessions)
    if (auto s = w.lock()) s->abort();
  impl_->sessions.clear();
}

int WsServer::port() const { return impl_->bound_port; }

}  // namespace korvane::web

#include "web/http_server.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/logging.hpp"

namespace korvane::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto READ_TIMEOUT = std::chrono::seconds(60);
constexpr std::uint64_t BODY_LIMIT = 16 * 1024 * 1024;

// Where request handlers run: a fixed pool, or one thread per request that is joined later.
class Workers {
 public:
  Workers(ServerMode mode, int threads) : mode_(mode) {
    if (mode_ == ServerMode::production) pool_.emplace(static_cast<std::size_t>(std::max(threads, 1)));
  }
  ~Workers() { join(); }

  void run(std::function<void()> task) {
    if (pool_) {
      net::post(*pool_, std::move(task));
      return;
    }
    std::lock_guard lock(mutex_);
    reap_locked();
    auto it = threads_.emplace(threads_.end());
    *it = Thread{std::thread([this, it, task = std::move(task)] {
      task();
      std::lock_guard lock(mutex_);
      it->done = true;
    })};
  }

  void join() {
    if (pool_) pool_->join();
    std::list<Thread> all;
    {
      std::lock_guard lock(mutex_);
      all.splice(all.end(), threads_);
    }
    for (auto& t : all)
      if (t.thread.joinable()) t.thread.join();
  }

 private:
  struct Thread {
    std::thread thread;
    bool done = false;
  };
  void reap_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  ServerMode mode_;
  std::optional<net::thread_pool> pool_;
  std::mutex mutex_;
  std::list<Thread> threads_;
};

HttpRequest to_request(const http::request<http::string_body>& req) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  auto q = r.target.find('?');
  r.path = percent_decode(std::string_view(r.target).substr(0, q));
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (auto& field : req) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  r.body = req.body();
  return r;
}

}  // namespace

struct HttpServer::Impl {
  Impl(std::shared_ptr<const Router> router, OriginPolicy policy, HttpServerOptions options)
      : router(std::move(router)), policy(std::move(policy)), options(std::move(options)),
        io(this->options.mode == ServerMode::production ? 2 : 1), acceptor(net::make_strand(io)),
        workers(this->options.mode, this->options.worker_threads) {}

  std::shared_ptr<const Router> router;
  OriginPolicy policy;
  HttpServerOptions options;
  net::io_context io;
  tcp::acceptor acceptor;
  Workers workers;
  std::vector<std::thread> io_threads;
  int bound_port = 0;

  std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopping = false;
  bool stopped = false;

  // One HTTP connection; requests on it are answered in order.
  class Session : public std::enable_shared_from_this<Session> {
   public:
    // The server outlives its sessions: their handlers run only on its threads, which it joins.
    Session(Impl* server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

    void start() {
      net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->do_read(); });
    }

   private:
    void do_read() {
      parser_.emplace();
      parser_->body_limit(BODY_LIMIT);
      stream_.expires_after(READ_TIMEOUT);
      http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->on_read(ec);
      });
    }

    void on_read(beast::error_code ec) {
      if (ec == http::error::end_of_stream) return shutdown();
      if (ec == http::error::body_limit) {
        keep_alive_ = false;
        return write(HttpResponse::failure(413, "The request body is too large"), false);
      }
      if (ec) return;
      stream_.expires_never();
      auto req = parser_->release();
      keep_alive_ = req.keep_alive();
      version_ = req.version();
      auto request = std::make_shared<HttpRequest>(to_request(req));
      bool head = request->method == "HEAD";

      if (auto why = server_->policy.refusal(*request)) return write(OriginPolicy::refused(*why), head);
      if (request->method == "OPTIONS") {
        auto methods = server_->router->methods(request->path);
        if (!methods.empty()) return write(server_->policy.preflight(*request, methods), false);
      }
      server_->workers.run([self = shared_from_this(), request, head] {
        auto response = std::make_shared<HttpResponse>(self->server_->router->dispatch(*request));
        self->server_->policy.add_cors_headers(*request, *response);
        net::post(self->stream_.get_executor(), [self, response, head] { self->write(std::move(*response), head); });
      });
    }

    void write(HttpResponse response, bool head) {
      auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status), version_);
      if (!response.content_type.empty()) res->set(http::field::content_type, response.content_type);
      for (auto& [k, v] : response.headers) res->insert(k, v);
      res->keep_alive(keep_alive_);
      res->body() = std::move(response.body);
      res->prepare_payload();
      if (head) res->body().clear();
      stream_.expires_after(READ_TIMEOUT);
      http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
        if (ec) return;
        if (!self->keep_alive_) return self->shutdown();
        self->do_read();
      });
    }

    void shutdown() {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    Impl* server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keep_alive_ = true;
    unsigned version_ = 11;
  };

  void do_accept() {
    acceptor.async_accept(net::make_strand(io), [self = this](beast::error_code ec, tcp::socket socket) {
      if (!self->acceptor.is_open()) return;
      if (!ec) {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(self, std::move(socket))->start();
      }
      self->do_accept();
    });
  }
};

HttpServer::HttpServer(std::shared_ptr<const Router> router, OriginPolicy policy, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(policy), std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  auto& i = *impl_;
  const std::string where = i.options.address + ":" + std::to_string(i.options.port);
  beast::error_code ec;
  auto address = net::ip::make_address(i.options.address, ec);
  if (ec) throw std::system_error(ec, "bad address " + i.options.address);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(i.options.port));
  i.acceptor.open(endpoint.protocol(), ec);
  if (!ec) i.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) i.acceptor.bind(endpoint, ec);
  if (!ec) i.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    i.acceptor.close(ignored);
    throw std::system_error(ec, "cannot listen on " + where);
  }
  i.bound_port = i.acceptor.local_endpoint().port();
  i.do_accept();
  int threads = i.options.mode == ServerMode::production ? 2 : 1;
  for (int t = 0; t < threads; ++t)
    i.io_threads.emplace_back([impl = impl_.get()] {
      try {
        impl->io.run();
      } catch (const std::exception& e) {
        log::root()->error("HTTP server thread failed: {}", e.what());
      }
    });
}

void HttpServer::stop() {
  auto& i = *impl_;
  {
    std::lock_guard lock(i.mutex);
    if (i.stopping) return;
    i.stopping = true;
  }
  i.io.stop();
  for (auto& t : i.io_threads)
    if (t.joinable()) t.join();
  beast::error_code ignored;
  i.acceptor.close(ignored);
  i.workers.join();
  {
    std::lock_guard lock(i.mutex);
    i.stopped = true;
  }
  i.stopped_cv.notify_all();
}

bool HttpServer::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->stopped_cv.wait_for(lock, timeout, [&] { return impl_->stopped; });
}

void HttpServer::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->stopped_cv.wait(lock, [&] { return impl_->stopped; });
}

int HttpServer::port() const { return impl_->bound_port; }

}  // namespace korvane::web

#include "web/http_server.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>


#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/logging.hpp"
#include "platform/socket_io.hpp"
#include "web/detail/accepting.hpp"
#include "web/detail/http_exchange.hpp"

namespace korvane::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto READ_TIMEOUT = std::chrono::seconds(60);
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 16 * 1024 * 1024;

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

// Bytes of request bodies held by all connections together; a reservation is given back when
// its request has been answered.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t total) : total_(total) {}
  bool reserve(std::uint64_t n) {
    std::uint64_t used = used_.load();
    do {
      if (n > total_ - std::min(used, total_)) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void release(std::uint64_t n) { used_ -= n; }

 private:
  const std::uint64_t total_;
  std::atomic<std::uint64_t> used_{0};
};

// Everything the server's connections use: each pending operation of a connection holds its
// connection, and each connection holds this, so none of it goes away before the last of them
// (at the latest when the I/O context drops the handlers it never ran).
struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(net::io_context& io, std::shared_ptr<const Router> router, OriginPolicy policy, HttpServerOptions options)
      : router(std::move(router)), policy(std::move(policy)), options(std::move(options)), io(io),
        acceptor(net::make_strand(io)), accept_retry(acceptor.get_executor()),
        workers(this->options.mode, this->options.worker_threads), budget(this->options.limits.body_budget_bytes) {}

  std::shared_ptr<const Router> router;
  OriginPolicy policy;
  HttpServerOptions options;
  net::io_context& io;
  tcp::acceptor acceptor;
  net::steady_timer accept_retry;
  bool accept_paused_logged = false;
  Workers workers;
  BodyBudget budget;
  std::atomic<int> connections{0};
  int bound_port = 0;

  class Session;
  class PendingAnswer;
  // Requests whose resource answers later. The server's stop lets go of their connections, so an
  // answer that comes after it goes nowhere instead of reaching a server that is gone.
  std::mutex pending_mutex;
  std::vector<std::weak_ptr<PendingAnswer>> pending;
  bool pending_closed = false;

  bool add_pending(const std::shared_ptr<PendingAnswer>& answer) {
    std::lock_guard lock(pending_mutex);
    if (pending_closed) return false;
    std::erase_if(pending, [](const auto& p) { return p.expired(); });
    pending.push_back(answer);
    return true;
  }
  void drop_pending();

  // A body reservation, given back when the last holder lets go.
  struct Reservation {
    Reservation(BodyBudget& budget, std::uint64_t bytes) : budget(budget), bytes(bytes) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { budget.release(bytes); }
    BodyBudget& budget;
    std::uint64_t bytes;
  };

  // One HTTP connection; requests on it are answered in order. Every step that reads what the
  // peer sent catches what it throws, so a bad request ends its connection and nothing else.
  class Session : public std::enable_shared_from_this<Session> {
    friend class PendingAnswer;

   public:
    Session(std::shared_ptr<ServerState> server, tcp::socket socket)
        : server_(std::move(server)), peer_(detail::peer_of(socket)), stream_(std::move(socket)),
          buffer_(server_->options.limits.read_buffer_bytes) {
      ++server_->connections;
#if defined(_WIN32)
      // The peek of a waiting answer's watch cannot ask per call there.
      beast::error_code ignored;
      stream_.socket().non_blocking(true, ignored);
#endif
    }
    ~Session() { --server_->connections; }

    void start() {
      net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->do_read(); });
    }

   private:
    void do_read() {
      parser_.emplace();
      detail::prepare_parser(*parser_, server_->options.limits);
      reservation_.reset();
      stream_.expires_after(READ_TIMEOUT);
      http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->guarded([&] { self->on_header(ec); });
      });
    }

    template <class F>
    void guarded(F&& step) {
      try {
        step();
      } catch (const std::exception& e) {
        log::root()->error("HTTP request from {} failed: {}", peer_, e.what());
        close();
      }
    }

    bool read_failed(beast::error_code ec) {
      if (!ec) return false;
      if (ec == http::error::end_of_stream) {
        shutdown();
      } else if (ec == beast::error::timeout || ec == net::error::operation_aborted || !parser_->got_some()) {
        close();
      } else if (ec == http::error::body_limit) {
        keep_alive_ = false;
        write(HttpResponse::failure(413, "The request body is too large"), false);
      } else if (ec == net::error::connection_reset || ec == net::error::broken_pipe || ec == net::error::eof) {
        close();
      } else {
        keep_alive_ = false;
        const int status = detail::refusal_status(ec);
        write(HttpResponse::failure(status, status == 431 ? "The request header is too large"
                                                          : "The request is malformed: " + ec.message()),
              false);
      }
      return true;
    }

    // The header decides, before any body byte is read, whether a body of that size is taken.
    void on_header(beast::error_code ec) {
      if (read_failed(ec)) return;
      auto& req = parser_->get();
      version_ = req.version();
      keep_alive_ = req.keep_alive();
      auto request = std::make_shared<HttpRequest>(detail::header_view(req));
      const bool head = request->method == "HEAD";
      auto verdict = detail::judge_header(*server_->router, server_->policy, *request, *parser_);
      // What is answered without the body leaves the body unread, so the connection cannot go on.
      auto answer_now = [&](HttpResponse response) {
        if (verdict.has_body) keep_alive_ = false;
        write(std::move(response), head);
      };
      switch (verdict.step) {
        case detail::HeaderVerdict::Step::answer:
          return answer_now(std::move(verdict.response));
        case detail::HeaderVerdict::Step::dispatch:
          return on_body({}, request);
        case detail::HeaderVerdict::Step::read_body:
          break;
      }
      if (!server_->budget.reserve(verdict.body_wanted)) {
        log::root()->warn("HTTP request from {} refused: the bodies of other requests fill the budget", peer_);
        auto busy = HttpResponse::failure(503, "The server is busy; try again shortly");
        busy.headers.emplace_back("Retry-After", "1");
        return answer_now(std::move(busy));
      }
      reservation_ = std::make_shared<Reservation>(server_->budget, verdict.body_wanted);
      parser_->body_limit(verdict.body_limit);
      http::async_read(stream_, buffer_, *parser_, [self = shared_from_this(), request](beast::error_code ec, std::size_t) {
        self->guarded([&] {
          if (self->read_failed(ec)) return;
          self->on_body(ec, request);
        });
      });
    }

    void on_body(beast::error_code, std::shared_ptr<HttpRequest> request) {
      stream_.expires_never();
      request->body = std::move(parser_->get().body());
      const bool head = request->method == "HEAD";
      if (server_->router->asynchronous(*request)) return hand_on(std::move(request), head);
      server_->workers.run([self = shared_from_this(), request, head, reservation = reservation_] {
        auto response = std::make_shared<HttpResponse>(self->server_->router->dispatch(*request));
        self->server_->policy.add_cors_headers(*request, *response);
        request->body.clear();
        request->body.shrink_to_fit();
        net::post(self->stream_.get_executor(), [self, response, head] { self->write(std::move(*response), head); });
      });
      reservation_.reset();
    }

    // The resource answers later, from any thread; meanwhile no worker is held, and the connection
    // is watched so that a client who goes away is noticed before the answer is ready.
    void hand_on(std::shared_ptr<HttpRequest> request, bool head) {
      auto answer = std::make_shared<PendingAnswer>(shared_from_this(), request, head);
      if (!server_->add_pending(answer)) return close();
      waiting_ = true;
      watch(answer);
      server_->workers.run([router = server_->router, request, answer, reservation = reservation_] {
        router->dispatch_async(*request, Responder(answer));
        request->body.clear();
        request->body.shrink_to_fit();
      });
      reservation_.reset();
    }

    // A client that closes (or resets) its connection while it waits makes the socket readable
    // with nothing to read. Bytes it sends meanwhile (a pipelined request) stay unread for later,
    // and the watch ends there, since the socket then stays readable. The peek never blocks: the
    // reactor may report a socket readable that has nothing yet, and the watch then goes on.
    void watch(const std::shared_ptr<PendingAnswer>& answer) {
      stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), weak = std::weak_ptr(answer)](beast::error_code ec) {
        if (ec || !self->waiting_) return;
        char byte;
        const auto peeked = korvane::platform::peek_now(self->stream_.socket().native_handle(), &byte, 1);
        if (peeked.count > 0) return;
        if (peeked.would_block()) {
          if (auto answer = weak.lock()) self->watch(answer);
          return;
        }
        self->waiting_ = false;
        if (auto answer = weak.lock()) answer->gone();
        self->close();
      });
    }

    // On the connection's executor, with the answer the resource gave.
    void answer_later(HttpResponse response, bool head) {
      if (!waiting_) return;
      waiting_ = false;
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
      write(std::move(response), head);
    }

    void write(HttpResponse response, bool head) {
      auto res = std::make_shared<detail::WireResponse>(detail::wire_response(std::move(response), version_, keep_alive_, head));
      stream_.expires_after(READ_TIMEOUT);
      http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
        if (ec) return;
        if (!self->keep_alive_) return self->linger();
        self->do_read();
      });
    }

    void shutdown() {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    // After the last answer: what the peer still sends (an unread body) is read and dropped for a
    // short while, so closing does not reset the connection before the peer has read the answer.
    void linger() {
      shutdown();
      stream_.expires_after(LINGER_TIME);
      drain();
    }
    void drain() {
      stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->drained_ += n;
        if (ec || self->drained_ > LINGER_BYTES) return self->close();
        self->drain();
      });
    }

    void close() {
      beast::error_code ignored;
      stream_.socket().close(ignored);
    }

    std::shared_ptr<ServerState> server_;
    std::string peer_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<detail::RequestParser> parser_;
    std::shared_ptr<Reservation> reservation_;
    std::array<char, 4096> scratch_{};
    std::size_t drained_ = 0;
    bool keep_alive_ = true;
    bool waiting_ = false;  // for an answer given later
    unsigned version_ = 11;
  };

  // What stands behind the responder of a request answered later: the connection, until the
  // answer is on its way, the client has gone or the server stops.
  class PendingAnswer : public Responder::Sink {
   public:
    PendingAnswer(std::shared_ptr<Session> session, std::shared_ptr<HttpRequest> request, bool head)
        : session_(std::move(session)), request_(std::move(request)), head_(head) {}

    void send(HttpResponse response) override {
      // Under the lock, so the server's stop cannot pass while the answer is being posted.
      std::lock_guard lock(mutex_);
      if (!session_) return;
      session_->server_->policy.add_cors_headers(*request_, response);
      auto session = std::move(session_);
      net::post(session->stream_.get_executor(), [session, response = std::move(response), head = head_]() mutable {
        session->answer_later(std::move(response), head);
      });
    }

    bool open() const override {
      std::lock_guard lock(mutex_);
      return session_ != nullptr;
    }

    void on_gone(std::function<void()> fn) override {
      {
        std::lock_guard lock(mutex_);
        if (!was_gone_) {
          on_gone_ = std::move(fn);
          return;
        }
      }
      fn();
    }

    // The client went away, or the server stops: the connection is let go and the resource told.
    void gone() {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (!session_ || was_gone_) return;
        was_gone_ = true;
        session_.reset();
        fn = std::move(on_gone_);
      }
      if (fn) fn();
    }

   private:
    mutable std::mutex mutex_;
    // The connection, and through it the server, only until the answer goes or the server stops:
    // a resource may keep its responder longer than the server lives.
    std::shared_ptr<Session> session_;
    std::shared_ptr<HttpRequest> request_;
    bool head_;
    bool was_gone_ = false;
    std::function<void()> on_gone_;
  };

  // Above the connection cap a new connection gets this and is closed.
  void refuse_busy(tcp::socket socket) {
    static const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
        "Connection: close\r\nContent-Length: 72\r\n\r\n"
        "{\"success\": false, \"message\": \"Too many connections; try again shortly\"}";
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    beast::error_code ignored;
    s->non_blocking(true, ignored);
    // Non-blocking steps only, whatever the peer does: what it sent so far is read and dropped
    // (so closing sends no reset that could swallow the answer), the short answer written once.
    char scratch[4096];
    for (int i = 0; i < 16 && s->read_some(net::buffer(scratch), ignored) > 0;) ++i;
    s->write_some(net::buffer(answer), ignored);
    s->shutdown(tcp::socket::shutdown_send, ignored);
    s->close(ignored);
  }

  void do_accept() {
    acceptor.async_accept(net::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (!self->acceptor.is_open()) return;
      if (detail::out_of_descriptors(ec)) {
        // Accepting again at once would only fail again: wait for descriptors to free up.
        if (!self->accept_paused_logged)
          log::root()->error("HTTP server on port {} cannot accept connections ({}); retrying every {} ms",
                             self->bound_port, ec.message(), detail::ACCEPT_RETRY.count());
        self->accept_paused_logged = true;
        self->accept_retry.expires_after(detail::ACCEPT_RETRY);
        self->accept_retry.async_wait([self](beast::error_code wait_ec) {
          if (!wait_ec) self->do_accept();
        });
        return;
      }
      if (!ec) {
        if (self->accept_paused_logged) log::root()->info("HTTP server on port {} accepts connections again", self->bound_port);
        self->accept_paused_logged = false;
        if (self->connections.load() >= self->options.limits.max_connections) {
          self->refuse_busy(std::move(socket));
        } else {
          beast::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          std::make_shared<Session>(self, std::move(socket))->start();
        }
      }
      self->do_accept();
    });
  }
};

void ServerState::drop_pending() {
  std::vector<std::weak_ptr<PendingAnswer>> all;
  {
    std::lock_guard lock(pending_mutex);
    pending_closed = true;
    all.swap(pending);
  }
  for (auto& weak : all)
    if (auto answer = weak.lock()) answer->gone();
}

}  // namespace

struct HttpServer::Impl {
  Impl(std::shared_ptr<const Router> router, OriginPolicy policy, HttpServerOptions options)
      : io(options.mode == ServerMode::production ? 2 : 1),
        state(std::make_shared<ServerState>(io, std::move(router), std::move(policy), std::move(options))) {}

  // First, so that it goes last: the handlers it still holds may hold the state.
  net::io_context io;
  std::shared_ptr<ServerState> state;
  std::vector<std::thread> io_threads;

  std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopping = false;
  bool stopped = false;
};

HttpServer::HttpServer(std::shared_ptr<const Router> router, OriginPolicy policy, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(policy), std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  auto& state = *impl_->state;
  const auto& options = state.options;
  const std::string where = options.address + ":" + std::to_string(options.port);
  beast::error_code ec;
  auto address = net::ip::make_address(options.address, ec);
  if (ec) throw std::system_error(ec, "bad address " + options.address);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
  auto& acceptor = state.acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    throw std::system_error(ec, "cannot listen on " + where);
  }
  state.bound_port = acceptor.local_endpoint().port();
  state.do_accept();
  int threads = options.mode == ServerMode::production ? 2 : 1;
  for (int t = 0; t < threads; ++t)
    impl_->io_threads.emplace_back([&io = impl_->io] {
      // A handler that throws loses its own connection; the thread goes on serving the others.
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          log::root()->error("HTTP server thread: a connection failed: {}", e.what());
        }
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
  i.state->acceptor.close(ignored);
  i.state->workers.join();
  i.state->drop_pending();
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

int HttpServer::port() const { return impl_->state->bound_port; }

}  // namespace korvane::web

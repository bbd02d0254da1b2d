// Resources that answer later: the request waits without a worker thread, the answer comes from
// any thread, a client that leaves while it waits is noticed and let go, and the server's stop
// lets go of every waiting request.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "tests/web/peers.hpp"
#include "web/http_server.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#endif

namespace korvane::web {
namespace {

using test::http_request;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

std::unique_ptr<HttpServer> serve_with_workers(std::shared_ptr<Router> router, ServerMode mode, int workers = 2) {
  HttpServerOptions o;
  o.port = 0;
  o.mode = mode;
  o.worker_threads = workers;
  auto s = std::make_unique<HttpServer>(router, OriginPolicy("127.0.0.1", {}), o);
  s->start();
  return s;
}

// Holds the responders of the requests that wait, and tells when the clients of some have gone.
struct Waiting {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Responder> responders;
  int gone = 0;

  void add(Responder r) {
    r.on_gone([this] {
      std::lock_guard lock(mutex);
      ++gone;
      changed.notify_all();
    });
    std::lock_guard lock(mutex);
    responders.push_back(std::move(r));
    changed.notify_all();
  }
  bool wait_for(size_t count, int gone_count = 0) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return responders.size() >= count && gone >= gone_count; });
  }
};

// The process's open descriptors (its handles on Windows).
size_t open_descriptors() {
#if defined(_WIN32)
  DWORD n = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &n);
  return n;
#else
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
#endif
}

// More waiting requests than worker threads, and an ordinary route still answers; then each waiting
// request gets its own answer, sent from another thread.
TEST(AsyncAnswer, WaitingRequestsHoldNoWorker) {
  for (auto mode : {ServerMode::production, ServerMode::development}) {
    SCOPED_TRACE(mode == ServerMode::production ? "production" : "development");
    Waiting waiting;
    auto router = std::make_shared<Router>();
    router->add_async("/later", "GET", [&](const HttpRequest&, Responder r) { waiting.add(std::move(r)); });
    router->add("/now", "GET", [](const HttpRequest&) { return HttpResponse::json({{"now", true}}); });
    auto server = serve_with_workers(router, mode, 2);
    constexpr int kWaiting = 6;
    std::vector<std::future<test::HttpAnswer>> later;
    for (int i = 0; i < kWaiting; ++i)
      later.push_back(std::async(std::launch::async, [&] { return http_request(server->port(), "GET", "/later"); }));
    ASSERT_TRUE(waiting.wait_for(kWaiting));
    EXPECT_EQ(http_request(server->port(), "GET", "/now").body, R"({"now": true})");
    for (auto& f : later) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "answered before its answer was given";

    std::vector<std::thread> answerers;
    for (int i = 0; i < kWaiting; ++i)
      answerers.emplace_back([&, i] { waiting.responders[i].send(HttpResponse::json({{"later", i}})); });
    for (auto& t : answerers) t.join();
    std::set<std::string> bodies;
    for (auto& f : later) {
      auto a = f.get();
      EXPECT_EQ(a.status, 200);
      bodies.insert(a.body);
    }
    EXPECT_EQ(bodies.size(), static_cast<size_t>(kWaiting)) << "each request got an answer of its own";
    // A second answer to the same request goes nowhere.
    waiting.responders[0].send(HttpResponse::json({{"again", true}}));
    EXPECT_EQ(http_request(server->port(), "GET", "/now").status, 200);
  }
}

TEST(AsyncAnswer, FailuresOfTheResourceAreAnswered) {
  auto router = std::make_shared<Router>();
  router->add_async("/dropped", "GET", [](const HttpRequest&, Responder) {});
  router->add_async("/throws", "GET", [](const HttpRequest&, Responder) { throw std::runtime_error("bug"); });
  router->add_async("/refuses", "POST", [](const HttpRequest&, Responder) { throw HttpError(422, "no thanks"); });
  router->add_async("/echo", "POST", [](const HttpRequest& r, Responder responder) {
    std::thread([body = r.json(), responder] { responder.send(HttpResponse::json({{"got", body}})); }).detach();
  });
  auto server = serve_with_workers(router, ServerMode::production);
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET", "/dropped", "", 500, R"({"success": false, "message": "Internal Server Error: the request was not answered"})"},
      {"GET", "/throws", "", 500, R"({"success": false, "message": "Internal Server Error"})"},
      {"POST", "/refuses", "{}", 422, R"({"success": false, "message": "no thanks"})"},
      {"POST", "/echo", R"({"a": 1})", 200, R"({"got": {"a": 1}})"},
      {"DELETE", "/echo", "", 405, R"({"success": false, "message": "Method DELETE not allowed on /echo"})"},
  };
  for (const auto& c : cases) {
    auto a = http_request(server->port(), c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.answer) << c.target;
  }
  // Called in place, the router waits for the answer.
  HttpRequest echo;
  echo.method = "POST";
  echo.target = echo.path = "/echo";
  echo.body = R"({"b": 2})";
  EXPECT_EQ(router->dispatch(echo).body, R"({"got": {"b": 2}})");
}

// The client closes its connection while its request waits: the resource is told, the connection
// and its descriptor are let go, and a late answer does no harm.
TEST(AsyncAnswer, AClientThatLeavesWhileWaitingIsLetGo) {
  Waiting waiting;
  auto router = std::make_shared<Router>();
  router->add_async("/later", "GET", [&](const HttpRequest&, Responder r) { waiting.add(std::move(r)); });
  router->add("/now", "GET", [](const HttpRequest&) { return HttpResponse::json({{"now", true}}); });
  auto server = serve_with_workers(router, ServerMode::production);
  EXPECT_EQ(http_request(server->port(), "GET", "/now").status, 200);
  const size_t descriptors = open_descriptors();
  {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server->port())));
    const std::string request = "GET /later HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    net::write(socket, net::buffer(request));
    ASSERT_TRUE(waiting.wait_for(1));
    EXPECT_TRUE(waiting.responders[0].open());
  }
  ASSERT_TRUE(waiting.wait_for(1, 1)) << "the resource was told that the client has gone";
  EXPECT_FALSE(waiting.responders[0].open());
  waiting.responders[0].send(HttpResponse::json({{"late", true}}));
  // The server's side of the connection closes too; only the waiting responder is left.
  // The count the wait ended on is the one checked: the system's own threads open and close
  // handles of their own meanwhile (Windows).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  size_t now = open_descriptors();
  while (now > descriptors && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = open_descriptors();
  }
  EXPECT_LE(now, descriptors);
  EXPECT_EQ(http_request(server->port(), "GET", "/now").body, R"({"now": true})");
}

// The server stops while requests wait: the stop joins, the resource is told, its clients see the
// connection end, and answers given after the server is gone do nothing.
TEST(AsyncAnswer, StoppingWhileRequestsWaitLetsThemGo) {
  for (auto mode : {ServerMode::production, ServerMode::development}) {
    Waiting waiting;
    auto router = std::make_shared<Router>();
    router->add_async("/later", "GET", [&](const HttpRequest&, Responder r) { waiting.add(std::move(r)); });
    auto server = serve_with_workers(router, mode);
    std::vector<std::future<bool>> clients;
    for (int i = 0; i < 3; ++i)
      clients.push_back(std::async(std::launch::async, [&] {
        try {
          http_request(server->port(), "GET", "/later");
          return false;
        } catch (const std::exception&) {
          return true;  // the connection ended without an answer
        }
      }));
    ASSERT_TRUE(waiting.wait_for(3));
    server->stop();
    EXPECT_TRUE(server->wait_for(0ms));
    ASSERT_TRUE(waiting.wait_for(3, 3));
    for (auto& r : waiting.responders) EXPECT_FALSE(r.open());
    server.reset();
    for (auto& r : waiting.responders) r.send(HttpResponse::json({{"late", true}}));
    for (auto& c : clients) EXPECT_TRUE(c.get());
  }
}

}  // namespace
}  // namespace korvane::web

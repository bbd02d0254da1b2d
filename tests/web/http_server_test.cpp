// The HTTP server over real sockets: routing, JSON answers, static files, and requests served
// at the same time in both modes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/web/peers.hpp"
#include "web/http_server.hpp"

namespace korvane::web {
namespace {

using test::http_request;
using json = nlohmann::ordered_json;

std::unique_ptr<HttpServer> serve(std::shared_ptr<Router> router, ServerMode mode = ServerMode::production) {
  HttpServerOptions o;
  o.port = 0;
  o.mode = mode;
  o.worker_threads = 4;
  auto s = std::make_unique<HttpServer>(router, OriginPolicy("127.0.0.1", {}), o);
  s->start();
  return s;
}

TEST(HttpServer, RoutesByPathAndMethod) {
  auto router = std::make_shared<Router>();
  router->add("/api/thing", "GET", [](const HttpRequest& r) { return HttpResponse::json({{"query", r.query}}); });
  router->add("/api/thing", "POST", [](const HttpRequest& r) { return HttpResponse::json({{"got", r.json()}}); });
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void, which is no handler. The two throwing routes differ in the answer: HttpError keeps its
  // status and message, while any text of the runtime_error stays out of the 500.
  router->add("/api/teapot", "GET", [](const HttpRequest&) -> HttpResponse { throw HttpError(418, "short and stout"); });
  router->add("/api/broken", "GET", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("bug"); });
  auto server = serve(router);
  int port = server->port();

  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  // Bodies are compared as text, so spacing and key order count as well as values. The query
  // reaches the handler without its question mark: "/api/thing?a=1" gives "a=1". A body that does
  // not parse ends as 400, not as the 500 of a handler that fails.
  const std::vector<Case> cases = {
      {"GET", "/api/thing?a=1", "", 200, R"({"query": "a=1"})"},
      {"POST", "/api/thing", R"({"x": [1, 2]})", 200, R"({"got": {"x": [1, 2]}})"},
      {"POST", "/api/thing", "{not json", 400, R"({"success": false, "message": "The request body is not JSON"})"},
      {"DELETE", "/api/thing", "", 405, R"({"success": false, "message": "Method DELETE not allowed on /api/thing"})"},
      {"GET", "/api/other", "", 404, R"({"success": false, "message": "Not found: /api/other"})"},
      {"GET", "/api/teapot", "", 418, R"({"success": false, "message": "short and stout"})"},
      {"GET", "/api/broken", "", 500, R"({"success": false, "message": "Internal Server Error"})"},
  };
  for (auto& c : cases) {
    auto a = http_request(port, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.target;
    // Error answers are held to the same JSON content type as successful ones.
    EXPECT_EQ(a.header("content-type"), "application/json");
  }
  // OPTIONS is listed although only GET and POST were registered for the path.
  EXPECT_EQ(http_request(port, "DELETE", "/api/thing").header("allow"), "GET, POST, OPTIONS");
  // No HEAD route was added; the path's GET route is enough for a 200, and the body must stay
  // empty.
  auto head = http_request(port, "HEAD", "/api/thing");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// Gives each test a fresh folder of small files. The process id in its name keeps test processes
// that run at the same time out of each other's folders.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("korvane_static_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_ / "img");
    // Each stream is a temporary, destroyed at the end of its statement, so the file is flushed
    // and closed before a server reads it.
    std::ofstream(folder_ / "index.html") << "<html>index</html>";
    std::ofstream(folder_ / "main.js") << "let port = 1;";
    std::ofstream(folder_ / "img" / "logo.svg") << "<svg/>";
    // This file lies beside the served folder, so a path that climbs one level out names something
    // that exists. A 404 then shows that the path was refused, not that there was nothing to find.
    std::ofstream(folder_.parent_path() / "korvane_secret.txt") << "TOPSECRETDATA";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_F(StaticFiles, FilesAndCatchAllFallback) {
  auto router = std::make_shared<Router>();
  router->add("/api/version", "GET", [](const HttpRequest&) { return HttpResponse::json({{"version", "1"}}); });
  router->serve_static(folder_);
  auto server = serve(router);
  struct Case {
    std::string target;
    std::string body, type;
  };
  // An unknown path such as "/devices/list" gets index.html with 200, while the registered
  // "/api/version" wins over that catch-all. "/img%2Flogo.svg" must find the same file as
  // "/img/logo.svg", so the escape is decoded before the lookup.
  const std::vector<Case> cases = {
      {"/", "<html>index</html>", "text/html; charset=utf-8"},
      {"/main.js", "let port = 1;", "text/javascript; charset=utf-8"},
      {"/img/logo.svg", "<svg/>", "image/svg+xml"},
      {"/img%2Flogo.svg", "<svg/>", "image/svg+xml"},
      {"/devices/list", "<html>index</html>", "text/html; charset=utf-8"},
      {"/api/version", R"({"version": "1"})", "application/json"},
  };
  for (auto& c : cases) {
    auto a = http_request(server->port(), "GET", c.target);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_EQ(a.header("content-type"), c.type) << c.target;
  }
  EXPECT_EQ(http_request(server->port(), "POST", "/main.js").status, 405);
  // Nothing outside the folder, however the path is spelt.
  for (std::string target : {"/../korvane_secret.txt", "/img/../../korvane_secret.txt", "/img/%2E%2E/%2E%2E/korvane_secret.txt"}) {
    // The third target is the second with its dots escaped: from "img", two steps up lead to the
    // folder's parent. The answer must be 404 and not the index page that other unknown paths get.
    auto a = http_request(server->port(), "GET", target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body.find("TOPSECRETDATA"), std::string::npos) << target;
  }
}

TEST(HttpServer, FallbackHandler) {
  auto router = std::make_shared<Router>();
  router->set_fallback([](const HttpRequest& r) {
    HttpResponse res;
    res.content_type = "text/plain";
    res.body = "shell for " + r.path;
    return res;
  });
  auto server = serve(router);
  auto a = http_request(server->port(), "GET", "/any/where");
  EXPECT_EQ(a.body, "shell for /any/where");
  // The fallback takes a GET for an unregistered path, but a PUT to the same path is refused and
  // never becomes a page.
  EXPECT_EQ(http_request(server->port(), "PUT", "/any/where").status, 405);
}

// The listing the API document is checked against: what `add` was given, each pair once, and
// neither the static files nor the fallback.
TEST(Router, ListsItsRoutes) {
  Router router;
  auto ok = [](const HttpRequest&) { return HttpResponse::json({{"ok", true}}); };
  EXPECT_TRUE(router.routes().empty());
  router.add("/b/api", "POST", ok);
  router.add("/a/api", "GET", ok);
  router.add("/b/api", "DELETE", ok, 64);
  router.add("/a/api", "GET", ok);  // registered again: still one route
  router.set_fallback(ok);
  router.serve_static(std::filesystem::temp_directory_path());
  // The listing is sorted by path and then by method, not by registration: "/a/api" comes first
  // though it was added second, and DELETE comes before POST.
  const std::vector<RouteEntry> expected = {{"/a/api", "GET"}, {"/b/api", "DELETE"}, {"/b/api", "POST"}};
  EXPECT_EQ(router.routes(), expected);
}

// Each handler waits for the other to arrive; a server that served one request at a time would
// answer both with the timeout's failure.
TEST(HttpServer, ServesRequestsAtTheSameTimeInBothModes) {
  for (auto mode : {ServerMode::production, ServerMode::development}) {
    // Declared inside the loop so that the second mode starts again from zero arrivals.
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    auto router = std::make_shared<Router>();
    router->add("/wait", "GET", [&](const HttpRequest&) {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      // Waiting releases the mutex, which lets the second handler in. The first sees arrived at 1
      // and sleeps; the second raises it to 2, wakes the first and finds its own condition already
      // true.
      bool both = cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 2; });
      return HttpResponse::json({{"both", both}});
    });
    auto server = serve(router, mode);
    test::HttpAnswer a, b;
    std::thread ta([&] { a = http_request(server->port(), "GET", "/wait"); });
    std::thread tb([&] { b = http_request(server->port(), "GET", "/wait"); });
    // Both joins come before the bodies are read, since the threads write a and b without a lock.
    ta.join();
    tb.join();
    EXPECT_EQ(a.body, R"({"both": true})");
    EXPECT_EQ(b.body, R"({"both": true})");
    server->stop();
    // A wait of zero gives the server no extra time, so stop() must have finished the work before
    // it returned.
    EXPECT_TRUE(server->wait_for(std::chrono::milliseconds(0)));
  }
}

TEST(HttpServer, BindFailureThrows) {
  auto router = std::make_shared<Router>();
  auto first = serve(router);
  HttpServerOptions o;
  o.port = first->port();
  HttpServer second(router, OriginPolicy("127.0.0.1", {}), o);
  // Building the second server on a taken port is fine; the error comes from start(). The first
  // server has to stay alive until then to hold the port.
  EXPECT_THROW(second.start(), std::system_error);
}

}  // namespace
}  // namespace korvane::web

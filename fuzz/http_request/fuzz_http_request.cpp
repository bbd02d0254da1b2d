// Arbitrary bytes as one HTTP connection to a running HttpServer over loopback: request lines,
// headers, bodies, chunked encoding and trailers all come from the input. Oracles: the server
// answers with an HTTP status line or closes, never crashes, and keeps answering a well-formed
// request afterwards (its I/O threads survive whatever a connection sent).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "web/http_server.hpp"
#include "web/router.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

korvane::web::HttpServer& server() {
  static auto* s = [] {
    auto router = std::make_shared<korvane::web::Router>();
    router->add("/api/echo", "POST", [](const korvane::web::HttpRequest& r) {
      return korvane::web::HttpResponse::json({{"got", r.json()}});
    }, 4096);
    router->set_fallback([](const korvane::web::HttpRequest&) { return korvane::web::HttpResponse::json({{"ui", true}}); });
    korvane::web::HttpServerOptions options;
    options.worker_threads = 2;
    options.limits.read_buffer_bytes = 8 * 1024;
    options.limits.header_bytes = 4 * 1024;
    auto* server = new korvane::web::HttpServer(router, korvane::web::OriginPolicy("127.0.0.1", {}), options);
    server->start();
    return server;
  }();
  return *s;
}

// Sends `bytes`, ends the sending side and reads the answer until the server closes.
std::string exchange(std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server().port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse early and close
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) std::abort();  // an answer or a close must come
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned runs = 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string answer = exchange(input);
  check(answer.empty() || answer.rfind("HTTP/1.", 0) == 0);
  if (++runs % 64 == 0) {
    std::string ok = exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    check(ok.rfind("HTTP/1.1 200", 0) == 0);
  }
  return 0;
}

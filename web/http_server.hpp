#pragma once
// The HTTP server the REST resources and the UI files are served by. Requests are read on I/O
// threads and handled on worker threads, so a resource that waits does not hold up the others.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "web/origin_policy.hpp"
#include "web/router.hpp"

namespace korvane::web {

enum class ServerMode {
  production,   // a pool of `worker_threads` handler threads
  development,  // the simple server: one thread per request
};

// What one request and all of them together may take; outside input never goes past these.
struct HttpLimits {
  std::size_t header_bytes = 16 * 1024;       // request line and fields (431 above it)
  std::size_t read_buffer_bytes = 32 * 1024;  // also bounds a chunked body's trailer fields
  std::uint64_t body_budget_bytes = 64 * 1024 * 1024;  // bodies of all requests in flight (503 above it)
  int max_connections = 256;                  // open connections (503 above it)
};

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port, see HttpServer::port()
  ServerMode mode = ServerMode::production;
  int worker_threads = 8;
  HttpLimits limits;
};

class HttpServer {
 public:
  HttpServer(std::shared_ptr<const Router> router, OriginPolicy policy, HttpServerOptions options);
  ~HttpServer();  // stops and joins every thread

  // Binds and listens (throws std::system_error when it cannot), then serves on its own threads.
  void start();
  // Thread-safe; returns once no thread of the server runs any more.
  void stop();
  // Until stopped, or for at most `timeout`; true once stopped.
  bool wait_for(std::chrono::milliseconds timeout);
  void wait();
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::web

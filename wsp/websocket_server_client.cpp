#include "wsp/websocket_server_client.hpp"

#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "common/logging.hpp"
#include "web/event_loop.hpp"
#include "web/websocket.hpp"
#include "wsp/proxy_relay.hpp"

namespace korvane::wsp {

// Everything the proxy's loop owns; touched only on the loop thread once the loop runs.
struct WebSocketServerClient::LoopState {
  web::EventLoop loop;
  std::unique_ptr<web::WsServer> server;
  std::map<const ProxyRelay*, std::shared_ptr<ProxyRelay>> relays;

  void shutdown() {
    if (server) server->close();
    auto all = std::move(relays);
    relays.clear();
    for (auto& [p, relay] : all) relay->abort();
    loop.stop();
  }
};

WebSocketServerClient::WebSocketServerClient(std::string host, int ui_port, int bk_port, std::string listen_host)
    : host_(std::move(host)), listen_host_(listen_host.empty() ? host_ : std::move(listen_host)), ui_port_(ui_port),
      bk_port_(bk_port) {}

WebSocketServerClient::~WebSocketServerClient() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stop_event_ = true;
      if (loop_) loop_->loop.post([state = loop_] { state->shutdown(); });
    }
    thread_.join();
  }
}

void WebSocketServerClient::start() {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  start_cv_.wait(lock, [this] { return start_done_; });
  if (!start_error_.empty()) {
    lock.unlock();
    thread_.join();
    throw std::runtime_error(start_error_);
  }
}

void WebSocketServerClient::run() {
  LoopState state;
  auto report_start = [this](std::string error) {
    std::lock_guard lock(mutex_);
    start_error_ = std::move(error);
    start_done_ = true;
    start_cv_.notify_all();
  };
  try {
    state.server = std::make_unique<web::WsServer>(
        state.loop, web::OriginPolicy(listen_host_),
        [this, &state](web::WsConnectionPtr ui) {
          auto relay = std::make_shared<ProxyRelay>(state.loop, std::move(ui), host_, bk_port_, ui_port_, cm_report_filter_count,
                                                    [&state](const ProxyRelay& done) { state.relays.erase(&done); });
          state.relays.emplace(relay.get(), relay);
          relay->start();
        },
        ProxyRelay::LIMITS);
    state.server->listen(listen_host_, ui_port_);
  } catch (const std::exception& e) {
    report_start(e.what());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (stop_event_) {
      start_done_ = true;
      start_cv_.notify_all();
      return;
    }
    loop_ = &state;
  }
  log::root()->info("WebSocket proxy server running on ws://{}:{}", listen_host_, ui_port_);
  ws_running_ = true;
  report_start({});

  while (!state.loop.stopped()) {
    try {
      state.loop.run();
    } catch (const std::exception& e) {
      log::root()->error("WebSocket proxy on port {} failed: {}", ui_port_, e.what());
    }
  }
  if (stop_event_) log::root()->error("WebSocket server on port {} stopped", ui_port_);

  ws_running_ = false;
  std::lock_guard lock(mutex_);
  loop_ = nullptr;
}

void WebSocketServerClient::stop() {
  log::root()->info("Stopping WebSocket server on port {}", ui_port_);
  {
    std::lock_guard lock(mutex_);
    stop_event_ = true;
    if (loop_) loop_->loop.post([state = loop_] { state->shutdown(); });
  }
  ws_running_ = false;
}

void WebSocketServerClient::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvane::wsp

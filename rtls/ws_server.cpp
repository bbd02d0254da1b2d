#include "rtls/ws_server.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "rtls/rtls_manager.hpp"
#include "web/websocket.hpp"

namespace rtls {

namespace {

std::shared_ptr<spdlog::logger> ws_log() {
  static auto log = korvane::log::get("rtls_websocket");
  return log;
}

std::string with_comport(const NodeMessage& m, const std::string& comport) {
  std::string text;
  text.reserve(512);
  append_stream_text(text, m, comport);
  return text;
}

// A request is a few hundred bytes; a client that stops reading its stream is closed once this much
// waits for it; reading from a client pauses while this much of its texts waits for the manager.
constexpr std::size_t MAX_MESSAGE_BYTES = 1024 * 1024;
constexpr std::size_t MAX_QUEUED_BYTES = 4 * 1024 * 1024;
constexpr std::size_t MAX_INPUT_BYTES = 4 * 1024 * 1024;
// How long a stopping server waits for its clients to answer its close frames.
constexpr auto CLOSE_PATIENCE = std::chrono::seconds(1);

}  // namespace

struct WSServer::Impl {
  RTLSManager& manager;
  int requested_port;
  std::string comport;
  korvane::web::EventLoop loop;
  // "localhost" names both loopback addresses; each gets its own listener on one port.
  std::vector<std::unique_ptr<korvane::web::WsServer>> servers;
  // The open connections, held while open (also while their reading is paused and nothing else
  // refers to them); touched only on the loop's thread, dropped when the loop has ended.
  std::set<korvane::web::WsConnectionPtr> open;
  std::thread thread;
  std::once_flag stop_once;

  std::mutex mutex;
  std::condition_variable cv;
  bool bind_done = false;
  std::optional<int> bound_port;

  Impl(RTLSManager& m, int port, std::string c) : manager(m), requested_port(port), comport(std::move(c)) {}

  void on_open(const korvane::web::WsConnectionPtr& ws) {
    auto c = std::make_shared<RTLSManager::Connection>();
    c->input = std::make_shared<korvane::FifoQueue<std::string>>();
    // Texts are written by the thread that hands them over whenever the socket is idle, so a
    // stream of node messages does not wake the loop once per burst.
    std::weak_ptr<korvane::web::WsConnection> weak = ws;
    c->send_text = [weak](std::string text) {
      if (auto s = weak.lock()) s->send(text);
    };
    c->close = [weak](int code, std::string reason) {
      if (auto s = weak.lock()) s->close(code, std::move(reason));
    };
    c->subscriber = ManagerSubscriber::on_loop(
        [weak, this](NodeMessagePtr m) {
          if (auto s = weak.lock()) s->send(with_comport(*m, comport));
        },
        [weak](std::string_view frames) {
          if (auto s = weak.lock()) s->send_text_frames(frames);
        });
    // Reading pauses while the manager has a backlog of this client's texts, and goes on once it
    // has taken them; the pause flag is the loop's, read by the manager to skip needless posts.
    auto paused = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<RTLSManager::Connection> weak_c = c;
    c->input_taken = [this, weak, weak_c, paused] {
      if (!paused->load()) return;
      loop.post([weak, weak_c, paused] {
        auto conn = weak_c.lock();
        if (!conn || !paused->load() || conn->input_bytes.load() > MAX_INPUT_BYTES / 2) return;
        paused->store(false);
        if (auto s = weak.lock()) s->resume_reading();
      });
    };
    manager.on_socket_connect(c);
    open.insert(ws);
    ws->start({
        .on_messages =
            [c, weak, paused](std::span<const korvane::web::WsMessage> messages) {
              for (const auto& m : messages) {
                c->input_bytes += m.data.size();
                c->input->push(std::string(m.data));
              }
              if (c->input_bytes.load() > MAX_INPUT_BYTES) {
                paused->store(true);
                if (auto s = weak.lock()) s->pause_reading();
                c->input_taken();  // the manager may have taken the backlog meanwhile
              }
            },
        .on_close =
            [this, c, weak](const korvane::web::WsClose& close) {
              if (!close.clean && close.code == 1006 && !close.reason.empty())
                ws_log()->error("{}", close.reason);
              manager.on_socket_disconnect(c);
              if (auto s = weak.lock()) open.erase(s);
            },
    });
    manager.on_socket_started(*c);
  }

  // Loop thread: every client is told that the stream ends (1001, going away) and the loop stops
  // once each has answered or been dropped.
  void shut_down() {
    if (servers.empty()) return loop.stop();
    auto remaining = std::make_shared<std::size_t>(servers.size());
    for (auto& server : servers)
      server->shut_down(1001, "The board's stream has ended", CLOSE_PATIENCE, [this, remaining] {
        if (--*remaining == 0) loop.stop();
      });
  }

  void bind() {
    std::optional<int> port;
    std::string last_error;
    for (const char* host : {"127.0.0.1", "::1"}) {
      auto server = std::make_unique<korvane::web::WsServer>(loop, korvane::web::OriginPolicy("localhost"),
                                                             [this](korvane::web::WsConnectionPtr ws) { on_open(ws); },
                                                             korvane::web::WsLimits{.max_message_bytes = MAX_MESSAGE_BYTES,
                                                                                    .max_queued_bytes = MAX_QUEUED_BYTES});
      try {
        server->listen(host, port.value_or(requested_port));
        port = server->port();
        servers.push_back(std::move(server));
      } catch (const std::exception& e) {
        last_error = e.what();
      }
    }
    if (!port) ws_log()->error("WebSocket server could not listen on port {}: {}", requested_port, last_error);
    std::lock_guard lock(mutex);
    bound_port = port;
    bind_done = true;
    cv.notify_all();
  }
};

WSServer::WSServer(RTLSManager& manager, int port, std::string node_comport)
    : impl_(std::make_unique<Impl>(manager, port, node_comport)), node_comport_(std::move(node_comport)) {}

WSServer::~WSServer() {
  stop();
  join();
}

void WSServer::start() {
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([this] {
    korvane::log::BoardScope scope(impl_->comport);
    impl_->loop.post([this] { impl_->bind(); });
    impl_->loop.run();
    for (auto& s : impl_->servers) s->close();
    impl_->servers.clear();
    impl_->open.clear();
    std::lock_guard lock(impl_->mutex);
    impl_->bind_done = true;
    impl_->cv.notify_all();
  });
}

void WSServer::stop() {
  std::call_once(impl_->stop_once, [this] {
    // Runs whether or not the loop has run yet; before the bind, it stops the loop at once.
    impl_->loop.post([impl = impl_.get()] { impl->shut_down(); });
  });
}

void WSServer::join() {
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

std::optional<int> WSServer::port() const {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->bind_done; });
  return impl_->bound_port;
}

}  // namespace rtls

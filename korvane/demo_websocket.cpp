#include "korvane/demo_websocket.hpp"

#include <future>
#include <iostream>
#include <span>
#include <stdexcept>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "web/event_loop.hpp"
#include "web/websocket.hpp"

namespace korvane {
namespace {

// A text far above any demonstration message; a client that stops reading its answers is closed
// once this much is waiting for it.
constexpr std::size_t MAX_MESSAGE_BYTES = 1024 * 1024;
constexpr std::size_t MAX_QUEUED_BYTES = 4 * 1024 * 1024;

}  // namespace

std::string demo_answer(std::string_view text) {
  std::string content = "Data recieved as:  ";
  content += text;
  content += '!';
  std::string out;
  append_json_string(out, content);
  return out;
}

struct WebSocketServer::State {
  web::LoopThread thread;
  std::unique_ptr<web::WsServer> server;
};

WebSocketServer::WebSocketServer(std::string address, int port) : address_(std::move(address)), port_(port) {}

WebSocketServer::~WebSocketServer() { stop(); }

void WebSocketServer::start() {
  if (state_) return;
  auto state = std::make_unique<State>();
  auto& loop = state->thread.loop();
  // The server is made and bound on its loop's thread; a bind failure comes back to the caller.
  std::promise<void> bound;
  auto result = bound.get_future();
  loop.post([&] {
    try {
      state->server = std::make_unique<web::WsServer>(loop, web::OriginPolicy(address_), [](web::WsConnectionPtr connection) {
        std::weak_ptr<web::WsConnection> weak = connection;
        connection->start({
            .on_messages =
                [weak](std::span<const web::WsMessage> messages) {
                  auto self = weak.lock();
                  if (!self) return;
                  for (const auto& m : messages)
                    self->send(m.binary ? std::string(R"({"error": "Only text messages are answered"})") : demo_answer(m.data));
                },
            .on_close =
                [](const web::WsClose& close) {
                  if (!close.clean && close.code != 1006) std::cout << "Demonstration WebSocket: " << close.reason << std::endl;
                },
        });
      }, web::WsLimits{.max_message_bytes = MAX_MESSAGE_BYTES, .max_queued_bytes = MAX_QUEUED_BYTES});
      state->server->listen(address_, port_);
      port_ = state->server->port();
      bound.set_value();
    } catch (...) {
      state->server.reset();
      bound.set_exception(std::current_exception());
    }
  });
  result.get();
  state_ = std::move(state);
}

void WebSocketServer::stop() {
  if (!state_) return;
  auto& loop = state_->thread.loop();
  std::promise<void> closed;
  auto done = closed.get_future();
  loop.post([&] {
    if (state_->server) state_->server->close();
    state_->server.reset();
    closed.set_value();
  });
  done.wait();
  state_->thread.stop();
  state_.reset();
}

}  // namespace korvane

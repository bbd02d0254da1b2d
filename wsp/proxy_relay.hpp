#pragma once
// One UI connection of a proxy, relayed to its own backend connection: UI messages go to the
// backend unchanged, backend messages go to the UI through the report filter. Lives on the
// proxy's loop thread.
//
// Both connections hand over the messages of each read at once: they are classified where they
// lie, the passing ones are sent on together (one write per read), and their log lines go out as
// one batch.
#include <functional>
#include <memory>
#include <string>

#include "web/event_loop.hpp"
#include "web/websocket.hpp"

namespace korvane::wsp {

class ProxyRelay : public std::enable_shared_from_this<ProxyRelay> {
 public:
  // Called once, on the loop thread, when the relay is done; it may drop the relay.
  using OnFinished = std::function<void(const ProxyRelay&)>;

  // A consumer that falls this far behind is closed with 1008.
  static constexpr std::size_t HIGH_WATER_BYTES = 4 * 1024 * 1024;
  // The largest message either side may send; above it the sender is closed with 1009.
  static constexpr std::size_t MAX_MESSAGE_BYTES = 1024 * 1024;
  // What the UI's connections may hold, as the proxy's server takes them.
  static constexpr web::WsLimits LIMITS{.max_message_bytes = MAX_MESSAGE_BYTES, .max_queued_bytes = HIGH_WATER_BYTES};

  ProxyRelay(web::EventLoop& loop, web::WsConnectionPtr ui, std::string host, int bk_port, int ui_port,
             int cm_report_filter_count, OnFinished on_finished);
  ~ProxyRelay();

  // Connects the backend, then relays both directions.
  void start();
  // The proxy is stopping: drop both connections at once.
  void abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::wsp

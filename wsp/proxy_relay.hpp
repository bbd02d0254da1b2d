#pragma once
// One UI connection of a proxy, relayed to its own backend connection: UI messages go to the
// backend unchanged, backend messages go to the UI through the report filter. Lives on the
// proxy's loop thread.
//
// The relay speaks the frames itself on both sockets once the UI's upgrade is done: each read
// takes what the socket holds (up to 64 KiB), the frames are cut and classified where they lie,
// the passing ones are appended unchanged to one output buffer, their log lines go out as one
// batch, and the output leaves in one send per read.
#include <functional>
#include <memory>
#include <string>

#include "web/event_loop.hpp"
#include "web/websocket.hpp"

namespace korvane::wsp {

class ProxyRelay : public std::enable_shared_from_this<ProxyRelay> {
 public:
  // Called once, on the loop thread, when both connections have ended.
  using OnFinished = std::function<void(ProxyRelay*)>;

  // A consumer that falls this far behind is closed with 1008.
  static constexpr std::size_t HIGH_WATER_BYTES = 4 * 1024 * 1024;
  // The largest message either side may send; above it the sender is closed with 1009.
  static constexpr std::size_t MAX_MESSAGE_BYTES = 1024 * 1024;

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

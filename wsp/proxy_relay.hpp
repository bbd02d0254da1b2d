#pragma once
// One UI connection of a proxy, relayed to its own backend connection: UI messages go to the
// backend unchanged, backend messages go to the UI through the report filter. Lives on the
// proxy's loop thread.
#include <functional>
#include <memory>
#include <string>

#include "web/event_loop.hpp"
#include "web/websocket.hpp"
#include "wsp/report_filter.hpp"

namespace korvane::wsp {

class ProxyRelay : public std::enable_shared_from_this<ProxyRelay> {
 public:
  // Called once, on the loop thread, when both connections have ended.
  using OnFinished = std::function<void(ProxyRelay*)>;

  ProxyRelay(web::EventLoop& loop, web::WsConnectionPtr ui, std::string host, int bk_port, int cm_report_filter_count,
             OnFinished on_finished);

  // Connects the backend, then relays both directions.
  void start();
  // The proxy is stopping: drop both connections at once.
  void abort();

 private:
  void on_backend_connected(web::WsConnectionPtr backend, const std::string& error);
  void from_ui(std::string_view data, bool binary);
  void from_backend(std::string_view data, bool binary);
  void ui_ended(const web::WsClose& close);
  void backend_ended(const web::WsClose& close);
  void note_close(const web::WsClose& close);
  void finish();

  web::EventLoop& loop_;
  web::WsConnectionPtr ui_;
  web::WsConnectionPtr backend_;
  std::string host_;
  int bk_port_;
  ReportFilter filter_;
  OnFinished on_finished_;
  bool ui_open_ = true;
  bool backend_open_ = false;
  bool close_noted_ = false;
  bool aborted_ = false;
  bool finished_ = false;
};

}  // namespace korvane::wsp

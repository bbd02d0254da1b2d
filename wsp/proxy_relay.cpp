#include "wsp/proxy_relay.hpp"

#include "common/logging.hpp"

namespace korvane::wsp {
namespace {

// Above this much unsent data towards one side, reading from the other side pauses.
constexpr std::size_t HIGH_WATER_BYTES = 4 * 1024 * 1024;

bool normal_close(const web::WsClose& c) { return c.clean && (c.code == 1000 || c.code == 1001); }

// The code passed on to the other side when one side ends.
int relayed_code(const web::WsClose& c) {
  if (!c.clean) return 1011;
  return c.code == 1005 ? 1000 : c.code;
}

}  // namespace

ProxyRelay::ProxyRelay(web::EventLoop& loop, web::WsConnectionPtr ui, std::string host, int bk_port,
                       int cm_report_filter_count, OnFinished on_finished)
    : loop_(loop), ui_(std::move(ui)), host_(std::move(host)), bk_port_(bk_port), filter_(cm_report_filter_count),
      on_finished_(std::move(on_finished)) {}

void ProxyRelay::start() {
  std::weak_ptr<ProxyRelay> weak = shared_from_this();
  web::ws_connect(loop_, host_, bk_port_, "/", [weak](web::WsConnectionPtr backend, const std::string& error) {
    if (auto self = weak.lock()) self->on_backend_connected(std::move(backend), error);
    else if (backend) backend->abort();
  });
}

void ProxyRelay::on_backend_connected(web::WsConnectionPtr backend, const std::string& error) {
  if (aborted_) {
    if (backend) backend->abort();
    return;
  }
  if (!backend) {
    log::root()->error("Error in proxy handler: {}", error);
    ui_open_ = false;
    ui_->close(1011, "Backend unavailable");
    finish();
    return;
  }
  backend_ = std::move(backend);
  backend_open_ = true;
  std::weak_ptr<ProxyRelay> weak = shared_from_this();
  backend_->start({
      [weak](std::string_view data, bool binary) {
        if (auto self = weak.lock()) self->from_backend(data, binary);
      },
      [weak](const web::WsClose& c) {
        if (auto self = weak.lock()) self->backend_ended(c);
      },
      [weak] {
        if (auto self = weak.lock(); self && self->ui_open_) self->ui_->resume_reading();
      },
  });
  ui_->start({
      [weak](std::string_view data, bool binary) {
        if (auto self = weak.lock()) self->from_ui(data, binary);
      },
      [weak](const web::WsClose& c) {
        if (auto self = weak.lock()) self->ui_ended(c);
      },
      [weak] {
        if (auto self = weak.lock(); self && self->backend_open_) self->backend_->resume_reading();
      },
  });
}

void ProxyRelay::from_ui(std::string_view data, bool binary) {
  log::root()->info("Received data from UI: {}", data);
  if (!backend_open_) return;
  backend_->send(std::string(data), binary);
  if (backend_->queued_bytes() > HIGH_WATER_BYTES) ui_->pause_reading();
}

void ProxyRelay::from_backend(std::string_view data, bool binary) {
  log::root()->info("Received data from backend: {}", data);
  switch (filter_.admit(data)) {
    case ReportFilter::Verdict::drop_not_json:
      log::root()->error("Error parsing JSON");
      return;
    case ReportFilter::Verdict::drop_report:
      return;
    case ReportFilter::Verdict::pass:
      break;
  }
  if (!ui_open_) return;
  ui_->send(std::string(data), binary);
  if (ui_->queued_bytes() > HIGH_WATER_BYTES) backend_->pause_reading();
}

void ProxyRelay::note_close(const web::WsClose& close) {
  // Only the side that ended first tells why; the other side's end follows from it.
  if (close_noted_) return;
  close_noted_ = true;
  if (!normal_close(close)) log::root()->error("Connection closed with code {}: {}", close.code, close.reason);
}

void ProxyRelay::ui_ended(const web::WsClose& close) {
  ui_open_ = false;
  if (aborted_) return;
  note_close(close);
  if (backend_open_) {
    backend_->resume_reading();
    backend_->close(close.clean ? relayed_code(close) : 1001, close.clean ? close.reason : std::string());
  } else {
    finish();
  }
}

void ProxyRelay::backend_ended(const web::WsClose& close) {
  backend_open_ = false;
  if (aborted_) return;
  note_close(close);
  if (ui_open_) {
    ui_->resume_reading();
    ui_->close(relayed_code(close), close.clean ? close.reason : std::string("Backend connection lost"));
  } else {
    finish();
  }
}

void ProxyRelay::abort() {
  if (aborted_) return;
  aborted_ = true;
  ui_->abort();
  if (backend_) backend_->abort();
  ui_open_ = backend_open_ = false;
  finish();
}

void ProxyRelay::finish() {
  if (finished_) return;
  finished_ = true;
  log::root()->info("Proxy connection closed");
  if (on_finished_) on_finished_(this);
}

}  // namespace korvane::wsp

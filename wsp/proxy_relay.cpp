#include "wsp/proxy_relay.hpp"

#include <cstring>
#include <span>
#include <vector>

#include "common/key_material.hpp"
#include "common/logging.hpp"
#include "wsp/batch_classifier.hpp"
#include "wsp/report_filter.hpp"

namespace korvane::wsp {
namespace {

bool normal_close(const web::WsClose& c) { return c.clean && (c.code == 1000 || c.code == 1001); }

// The code passed on to the other side when one side ends.
int relayed_code(const web::WsClose& c) {
  if (!c.clean) return 1011;
  return c.code == 1005 ? 1000 : c.code;
}

// A connection that our side closed because its peer stopped reading.
bool fell_behind(const web::WsClose& c) { return !c.clean && c.code == 1008; }

}  // namespace

struct ProxyRelay::Impl {
  Impl(ProxyRelay& owner, web::EventLoop& loop, web::WsConnectionPtr ui, std::string host, int bk_port, int ui_port,
       int every, OnFinished on_finished)
      : owner(owner), loop(loop), ui(std::move(ui)), host(std::move(host)), bk_port(bk_port), ui_port(ui_port),
        filter(every), on_finished(std::move(on_finished)) {}

  ProxyRelay& owner;
  web::EventLoop& loop;
  web::WsConnectionPtr ui;
  web::WsConnectionPtr backend;
  std::string host;
  int bk_port;
  int ui_port;
  ReportFilter filter;
  OnFinished on_finished;
  std::string ui_name;
  std::string backend_name;
  log::LineBatch lines;
  std::vector<web::WsMessage> passing;  // of one read, reused from read to read
  std::vector<BackendMessageKind> kinds;  // of one read's messages, likewise
  bool ui_done = false;
  bool backend_done = false;
  bool close_noted = false;
  bool aborted = false;
  bool finished = false;

  bool info_on() const { return log::root()->should_log(spdlog::level::info); }
  std::string& line(spdlog::level::level_enum level) { return lines.open_line(level); }
  void write_log() { log::write(*log::root(), lines); }

  void start() {
    ui_name = "UI connection from " + ui->peer() + " on port " + std::to_string(ui_port);
    backend_name = "backend connection to port " + std::to_string(bk_port);
    // Each pending step holds the relay (`s`), and with it what `this` points to.
    web::ws_connect(
        loop, host, bk_port, "/",
        [s = owner.shared_from_this(), this](web::WsConnectionPtr connection, const std::string& error) {
          connected(std::move(connection), error);
        },
        LIMITS);
  }

  void connected(web::WsConnectionPtr connection, const std::string& error) {
    if (aborted) {
      if (connection) connection->abort();
      return;
    }
    auto s = owner.shared_from_this();
    if (!connection) {
      line(spdlog::level::err).append("Error in proxy handler: ").append(error);
      // The UI hears why; its answer to the close is no news for the log.
      close_noted = true;
      backend_done = ui_done = true;
      ui->start({});
      ui->close(1011, "Backend unavailable");
      finish();
      return write_log();
    }
    backend = std::move(connection);
    backend->start({.on_messages = [s, this](std::span<const web::WsMessage> messages) { from_backend(messages); },
                    .on_close = [s, this](const web::WsClose& close) { backend_ended(close); }});
    ui->start({.on_messages = [s, this](std::span<const web::WsMessage> messages) { from_ui(messages); },
               .on_close = [s, this](const web::WsClose& close) { ui_ended(close); }});
  }

  void from_backend(std::span<const web::WsMessage> messages) {
    passing.clear();
    if (kinds.size() < messages.size()) kinds.resize(messages.size());
    classify_batch(messages, kinds.data());
    const bool logged = info_on();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      const BackendMessageKind kind = kinds[i];
      const auto verdict = filter.admit_classified(kind);
      if (logged) {
        auto& out = line(spdlog::level::info);
        out.append("Received data from backend: ");
        // The log's layout writes line breaks and other control characters in the text as text.
        if (kind == BackendMessageKind::key_event) {
          append_masked_json_text(out, m.data);
        } else {
          out.append(m.data);
        }
      }
      if (verdict == ReportFilter::Verdict::drop_not_json) {
        line(spdlog::level::err) += "Error parsing JSON";
        continue;
      }
      if (verdict == ReportFilter::Verdict::drop_report || ui_done) continue;
      passing.push_back(m);
    }
    // One write per read, while the next read is on its way.
    if (!passing.empty()) {
      ui->send_many(passing);
      ui->flush_now();
    }
    write_log();
  }

  void from_ui(std::span<const web::WsMessage> messages) {
    if (info_on())
      for (const auto& m : messages) append_masked_json_text(line(spdlog::level::info).append("Received data from UI: "), m.data);
    if (!backend_done) {
      backend->send_many(messages);
      backend->flush_now();
    }
    write_log();
  }

  void note_close(const web::WsClose& close, const std::string& name) {
    // Only the side that ended first tells why; the other side's end follows from it.
    if (close_noted) return;
    close_noted = true;
    if (fell_behind(close)) {
      line(spdlog::level::err) += "Closing the " + name + " with 1008: it fell more than 4 MiB behind";
      return;
    }
    if (!normal_close(close))
      line(spdlog::level::err).append("Connection closed with code ").append(std::to_string(close.code)).append(": ").append(close.reason);
  }

  void ui_ended(const web::WsClose& close) {
    ui_done = true;
    if (aborted) return;
    note_close(close, ui_name);
    if (!backend_done) backend->close(close.clean ? relayed_code(close) : 1001, close.clean ? close.reason : std::string());
    else finish();
    write_log();
  }

  void backend_ended(const web::WsClose& close) {
    backend_done = true;
    if (aborted) return;
    note_close(close, backend_name);
    if (!ui_done) ui->close(relayed_code(close), close.clean ? close.reason : std::string("Backend connection lost"));
    else finish();
    write_log();
  }

  void abort() {
    if (aborted) return;
    aborted = true;
    ui->abort();
    if (backend) backend->abort();
    finish();
    write_log();
  }

  void finish() {
    if (finished) return;
    finished = true;
    line(spdlog::level::info) += "Proxy connection closed";
    if (on_finished) on_finished(owner);
  }
};

ProxyRelay::ProxyRelay(web::EventLoop& loop, web::WsConnectionPtr ui, std::string host, int bk_port, int ui_port,
                       int cm_report_filter_count, OnFinished on_finished)
    : impl_(std::make_unique<Impl>(*this, loop, std::move(ui), std::move(host), bk_port, ui_port, cm_report_filter_count,
                                   std::move(on_finished))) {}

ProxyRelay::~ProxyRelay() = default;

void ProxyRelay::start() { impl_->start(); }

void ProxyRelay::abort() { impl_->abort(); }

}  // namespace korvane::wsp

#include "bench/korvane/soak_client.hpp"

#include <future>
#include <stdexcept>

namespace korvane::bench {

namespace {
// Errors kept per connection; a stream that sends more repeats itself.
constexpr size_t kMaxErrors = 8;
}  // namespace

SoakClient::SoakClient(std::string name, boardsim::FloodKind kind, uint32_t step) : name_(std::move(name)), kind_(kind), step_(step) {}

SoakClient::~SoakClient() {
  close();
  loop_.stop();
}

void SoakClient::connect(int port, bool from_zero) {
  close();
  {
    std::lock_guard lock(mutex_);
    end_.reset();
    errors_.clear();
    highest_.reset();
    if (from_zero) next_ = int64_t(step_) - 1;
    else next_.reset();
  }
  std::promise<std::string> connected;
  auto done = connected.get_future();
  web::ws_connect(loop_.loop(), "127.0.0.1", port, "/", [this, &connected](web::WsConnectionPtr c, const std::string& err) {
    if (!c) {
      connected.set_value(err.empty() ? "connection failed" : err);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      conn_ = c;
    }
    // The arrival is stamped before anything else so parsing is not counted as latency.
    c->start({.on_messages =
                  [this](std::span<const web::WsMessage> messages) {
                    const uint32_t now = monotonic_us();
                    for (const auto& m : messages) on_message(m.data, now);
                  },
              .on_close =
                  [this](const web::WsClose& close) {
                    std::lock_guard lock(mutex_);
                    end_ = SoakEnd{true, close.code, close.reason, SoakClock::now()};
                    cv_.notify_all();
                  }});
    connected.set_value("");
  });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    throw std::runtime_error(name_ + ": WebSocket connect to port " + std::to_string(port) + " timed out");
  if (auto err = done.get(); !err.empty()) throw std::runtime_error(name_ + ": WebSocket connect to port " + std::to_string(port) + ": " + err);
}

void SoakClient::restart_sequence() {
  std::lock_guard lock(mutex_);
  next_ = int64_t(step_) - 1;
  highest_.reset();
}

void SoakClient::close() {
  web::WsConnectionPtr c;
  {
    std::lock_guard lock(mutex_);
    c = std::move(conn_);
    conn_.reset();
    if (end_) return;
  }
  if (!c) return;
  loop_.loop().post([c] { c->close(); });
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::seconds(3), [&] { return end_.has_value(); });
}

bool SoakClient::ping(SoakClock::time_point deadline) {
  web::WsConnectionPtr c;
  uint64_t before = 0;
  {
    std::lock_guard lock(mutex_);
    c = conn_;
    before = answers_;
  }
  if (!c) return false;
  c->send(R"({"control": {"req": "LIST_DEVICES"}})");
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return answers_ > before || end_.has_value(); }) && answers_ > before;
}

SoakWindow SoakClient::take_window() {
  std::lock_guard lock(mutex_);
  SoakWindow w = std::move(window_);
  window_ = SoakWindow{};
  window_.latencies_us.reserve(w.latencies_us.capacity());
  return w;
}

SoakCounts SoakClient::totals() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

std::optional<uint32_t> SoakClient::highest() const {
  std::lock_guard lock(mutex_);
  return highest_;
}

std::optional<SoakEnd> SoakClient::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

std::vector<SoakError> SoakClient::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

bool SoakClient::wait_closed(SoakClock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return end_.has_value(); });
}

std::string SoakClient::fault() const {
  std::lock_guard lock(mutex_);
  return fault_;
}

void SoakClient::on_message(std::string_view text, uint32_t now_us) {
  const auto stamp = read_flood_report(text, kind_, bytes_);
  std::lock_guard lock(mutex_);
  if (!stamp) {
    ++window_.counts.other;
    ++totals_.other;
    if (text.find("\"error\"") != std::string_view::npos && errors_.size() < kMaxErrors)
      errors_.push_back({std::string(text), SoakClock::now()});
    if (text.find("\"req\": \"LIST_DEVICES\"") != std::string_view::npos) {
      ++answers_;
      cv_.notify_all();
    }
    return;
  }
  if (!checked_) {
    // The fast reading is checked once per run against the full decoder and JSON parser.
    checked_ = true;
    fault_ = check_flood_report(text, kind_, bytes_, *stamp);
  }
  ++window_.counts.received;
  ++totals_.received;
  window_.latencies_us.push_back(now_us - stamp->send_time_us);
  const int64_t seq = stamp->seq;
  if (!next_) next_ = seq;
  if (seq > *next_) {
    const uint64_t skipped = uint64_t(seq - *next_) / step_;
    window_.counts.lost += skipped;
    totals_.lost += skipped;
  } else if (seq < *next_) {
    ++window_.counts.late;
    ++totals_.late;
  }
  if (seq >= *next_) next_ = seq + step_;
  if (!highest_ || stamp->seq > *highest_) highest_ = stamp->seq;
}

}  // namespace korvane::bench

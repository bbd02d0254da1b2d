#include "bench/rtls/stream_recorder.hpp"

#include <algorithm>
#include <future>
#include <stdexcept>

#include "bench/rtls/flood_report.hpp"

namespace korvane::bench {

StreamRecorder::StreamRecorder(int port) {
  std::promise<std::string> connected;
  auto done = connected.get_future();
  web::ws_connect(loop_.loop(), "127.0.0.1", port, "/", [this, &connected](web::WsConnectionPtr c, const std::string& err) {
    if (!c) {
      connected.set_value(err.empty() ? "connection failed" : err);
      return;
    }
    conn_ = c;
    // The arrival is stamped before anything else so parsing is not counted as latency.
    c->start({.on_messages =
                  [this](std::span<const web::WsMessage> messages) {
                    const uint32_t now = monotonic_us();
                    for (const auto& m : messages) on_message(m.data, now);
                  },
              .on_close =
                  [this](const web::WsClose&) {
                    std::lock_guard lock(mutex_);
                    closed_ = true;
                    cv_.notify_all();
                  }});
    connected.set_value("");
  });
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) throw std::runtime_error("WebSocket connect timed out");
  if (auto err = done.get(); !err.empty()) throw std::runtime_error("WebSocket connect to port " + std::to_string(port) + ": " + err);
}

StreamRecorder::~StreamRecorder() {
  if (auto c = conn_) {
    loop_.loop().post([c] { c->close(); });
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return closed_; });
  }
  loop_.stop();
}

void StreamRecorder::expect(uint32_t count) {
  std::lock_guard lock(mutex_);
  tally_ = StreamTally{};
  tally_.expected = count;
  tally_.latencies_us.reserve(count);
  seen_.assign(count, 0);
  distinct_ = 0;
  highest_ = -1;
  checked_ = false;
}

bool StreamRecorder::wait_complete(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return distinct_ >= tally_.expected || closed_; }) && distinct_ >= tally_.expected;
}

StreamTally StreamRecorder::tally() const {
  std::lock_guard lock(mutex_);
  StreamTally t = tally_;
  t.missing = t.expected - distinct_;
  return t;
}

std::string StreamRecorder::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void StreamRecorder::on_message(std::string_view text, uint32_t now_us) {
  thread_local std::vector<uint8_t> bytes;
  const auto stamp = read_flood_report(text, boardsim::FloodKind::CmReport, bytes);
  std::lock_guard lock(mutex_);
  if (!stamp) {
    ++tally_.other;
    return;
  }
  const uint32_t seq = stamp->seq;
  const uint32_t sent = stamp->send_time_us;
  if (!checked_) {
    // The fast reading above is checked once per run against the full decoder and JSON parser.
    checked_ = true;
    error_ = check_flood_report(text, boardsim::FloodKind::CmReport, bytes, *stamp);
  }
  ++tally_.received;
  tally_.latencies_us.push_back(now_us - sent);
  if (seq >= tally_.expected) {
    ++tally_.beyond;
    return;
  }
  if (seen_[seq]) {
    ++tally_.duplicates;
    return;
  }
  seen_[seq] = 1;
  if (int64_t(seq) < highest_) ++tally_.out_of_order;
  highest_ = std::max<int64_t>(highest_, seq);
  if (++distinct_ == tally_.expected) cv_.notify_all();
}

}  // namespace korvane::bench

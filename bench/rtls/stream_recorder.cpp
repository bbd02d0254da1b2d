#include "bench/rtls/stream_recorder.hpp"

#include <ctime>
#include <future>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ble_device/wire/cm_wire.hpp"
#include "tools/boardsim/flood.hpp"

namespace korvane::bench {

namespace {

uint32_t monotonic_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u);
}

const tesk::Layout& report_layout() { return boardsim::floodLayout(boardsim::FloodKind::CmReport); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The number after `"key": ` in the text, or absent.
std::optional<long> number_after(std::string_view text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == ':')) ++at;
  long value = 0;
  bool any = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, any = true) value = value * 10 + (text[at] - '0');
  if (!any) return std::nullopt;
  return value;
}

// The event's bytes as the board built them: the event type, then the "data" string's bytes.
bool event_bytes(std::string_view text, uint16_t event_type, std::vector<uint8_t>& out) {
  constexpr std::string_view kData = "\"data\": \"";
  size_t at = text.find(kData);
  if (at == std::string_view::npos) return false;
  at += kData.size();
  out.clear();
  out.push_back(uint8_t(event_type & 0xFF));
  out.push_back(uint8_t(event_type >> 8));
  while (at + 1 < text.size() && text[at] != '"') {
    const int hi = hex_digit(text[at]), lo = hex_digit(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(uint8_t(hi << 4 | lo));
    at += 2;
    if (at < text.size() && text[at] == ':') ++at;
  }
  return true;
}

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

}  // namespace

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
    c->start({.on_message = [this](std::string_view data, bool) { on_message(data, monotonic_us()); },
              .on_close =
                  [this](const web::WsClose&) {
                    std::lock_guard lock(mutex_);
                    closed_ = true;
                    cv_.notify_all();
                  },
              .on_drain = nullptr});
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
  static constexpr uint16_t kReport = static_cast<uint16_t>(ble_device::wire::CmEventType::NWP_CM_REPORT);
  const auto& layout = report_layout();
  const size_t size = layout.fixed_size();
  thread_local std::vector<uint8_t> bytes;
  const auto event_type = number_after(text, "\"event_type\"");
  const bool report = event_type && *event_type == kReport && event_bytes(text, kReport, bytes) && bytes.size() >= size;
  std::lock_guard lock(mutex_);
  if (!report) {
    ++tally_.other;
    return;
  }
  // seq and send_time_us are the layout's last two fields.
  const uint32_t seq = u32_at(bytes, size - 8);
  const uint32_t sent = u32_at(bytes, size - 4);
  if (!checked_) {
    // The fast reading above is checked once per run against the full decoder and JSON parser.
    checked_ = true;
    const auto decoded = layout.decode(bytes);
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!decoded.ok() || decoded.record.value("seq", uint32_t(~seq)) != seq || decoded.record.value("send_time_us", uint32_t(~sent)) != sent)
      error_ = "the report's bytes do not decode to the same seq and send_time_us";
    else if (parsed.is_discarded() || parsed["message"]["payload"]["event_type"] != kReport)
      error_ = "the report text is not the JSON it was read as: " + std::string(text);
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

#pragma once
// One reader of a board stream in the soak: a WebSocket client on an event loop of its own that
// follows the flood's sequence numbers (gaps are losses), keeps the latencies of the current
// window, and records the error texts and the close it gets.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/rtls/flood_report.hpp"
#include "web/event_loop.hpp"
#include "web/websocket.hpp"

namespace korvane::bench {

using SoakClock = std::chrono::steady_clock;

struct SoakCounts {
  uint64_t received = 0;  // flood reports
  uint64_t lost = 0;      // sequence numbers skipped
  uint64_t late = 0;      // a sequence number below the next one expected
  uint64_t other = 0;     // texts that are not flood reports
};

struct SoakWindow {
  SoakCounts counts;
  std::vector<uint32_t> latencies_us;
};

struct SoakEnd {
  bool closed = false;
  int code = 0;
  std::string reason;
  SoakClock::time_point at;
};

struct SoakError {
  std::string text;
  SoakClock::time_point at;
};

class SoakClient {
 public:
  // `step` is the distance between two sequence numbers the stream passes on: 1, or 10 for
  // connection-monitor reports through the proxy, which passes one in ten.
  SoakClient(std::string name, boardsim::FloodKind kind, uint32_t step = 1);
  ~SoakClient();
  SoakClient(const SoakClient&) = delete;
  SoakClient& operator=(const SoakClient&) = delete;

  const std::string& name() const { return name_; }
  // Connects to ws://127.0.0.1:port/ and forgets the previous connection's end and errors.
  // `from_zero`: the flood starts after this, so its first report is number 0 (or step - 1).
  // Throws std::runtime_error when the connection fails.
  void connect(int port, bool from_zero);
  // The board's flood starts again from 0 (it was reset or powered off and on).
  void restart_sequence();
  void close();
  // Asks the stream for LIST_DEVICES and waits for the answer: both legs of a proxied stream are
  // up once it comes.
  bool ping(SoakClock::time_point deadline);

  // What came since the last call.
  SoakWindow take_window();
  SoakCounts totals() const;
  // The highest sequence number seen since the last connect or restart.
  std::optional<uint32_t> highest() const;
  std::optional<SoakEnd> end() const;
  std::vector<SoakError> errors() const;
  bool wait_closed(SoakClock::time_point deadline) const;
  // Why a report could not be read, if one could not; empty otherwise.
  std::string fault() const;

 private:
  void on_message(std::string_view text, uint32_t now_us);

  const std::string name_;
  const boardsim::FloodKind kind_;
  const uint32_t step_;
  web::LoopThread loop_;
  web::WsConnectionPtr conn_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  SoakWindow window_;
  SoakCounts totals_;
  std::optional<int64_t> next_;  // the sequence number expected next
  std::optional<uint32_t> highest_;
  std::optional<SoakEnd> end_;
  std::vector<SoakError> errors_;
  uint64_t answers_ = 0;  // LIST_DEVICES answers
  bool checked_ = false;
  std::string fault_;
  std::vector<uint8_t> bytes_;  // loop thread only
};

}  // namespace korvane::bench

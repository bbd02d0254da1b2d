#pragma once
// One WebSocket client of a manager, on an event loop of its own. It stamps each text as it
// arrives, picks out the flood reports, and keeps their latencies and which sequence numbers came.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/event_loop.hpp"
#include "web/websocket.hpp"

namespace korvane::bench {

struct StreamTally {
  uint32_t expected = 0;
  uint64_t received = 0;      // flood reports, duplicates included
  uint64_t duplicates = 0;
  uint64_t out_of_order = 0;  // a sequence number below one already seen
  uint64_t beyond = 0;        // sequence numbers at or past the expected count
  uint64_t other = 0;         // texts that are not flood reports
  uint64_t missing = 0;       // expected sequence numbers never seen
  std::vector<uint32_t> latencies_us;
};

class StreamRecorder {
 public:
  // Connects to ws://127.0.0.1:port/; throws std::runtime_error when that fails.
  explicit StreamRecorder(int port);
  ~StreamRecorder();
  StreamRecorder(const StreamRecorder&) = delete;
  StreamRecorder& operator=(const StreamRecorder&) = delete;

  // Forgets what came so far and waits for sequence numbers 0 .. count-1.
  void expect(uint32_t count);
  // True once every expected sequence number has arrived.
  bool wait_complete(std::chrono::steady_clock::time_point deadline);
  StreamTally tally() const;
  // Why a report could not be read, if one could not; empty otherwise.
  std::string error() const;

 private:
  void on_message(std::string_view text, uint32_t now_us);

  web::LoopThread loop_;
  web::WsConnectionPtr conn_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  StreamTally tally_;
  std::vector<uint8_t> seen_;
  uint64_t distinct_ = 0;
  int64_t highest_ = -1;
  bool checked_ = false;
  bool closed_ = false;
  std::string error_;
};

}  // namespace korvane::bench

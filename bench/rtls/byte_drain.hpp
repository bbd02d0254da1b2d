#pragma once
// The clients of the direct path: one thread connects to every relay's loopback port and waits in
// poll on all of them. It cuts the frames that come with the serial link's own frame rule, reads
// each flood report's sequence number and send stamp as the WebSocket clients read them from
// their texts, and keeps the latencies of the current window, so the direct path's latency is
// measured on the same clock as a host's.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/boardsim/board_config.hpp"

namespace korvane::bench {

struct DrainWindow {
  uint64_t reports = 0;  // flood reports
  uint64_t lost = 0;     // sequence numbers skipped
  uint64_t late = 0;     // a sequence number below the next one expected
  uint64_t other = 0;    // frames that are not flood reports of the kind
  std::vector<uint32_t> latencies_us;
};

class ByteDrain {
 public:
  // Connects to 127.0.0.1 at each port; throws std::runtime_error when one fails. The boards
  // flood reports of `kind`.
  ByteDrain(const std::vector<int>& ports, boardsim::FloodKind kind);
  ~ByteDrain();
  ByteDrain(const ByteDrain&) = delete;
  ByteDrain& operator=(const ByteDrain&) = delete;

  // Forgets the bytes counted so far, the window and the sequence numbers expected next: the
  // floods start again from 0.
  void reset();
  // True once at least `bytes` came over all connections together.
  bool wait_for(uint64_t bytes, std::chrono::steady_clock::time_point deadline);
  uint64_t received() const;
  // What came since the last call (or reset).
  DrainWindow take_window();
  // Why the drain stopped early, if it did; empty otherwise.
  std::string error() const;
  // Why a report could not be read, if one could not; empty otherwise.
  std::string fault() const;

 private:
  struct Connection {
    int fd = -1;
    std::vector<uint8_t> pending;  // the start of a frame that needs more bytes
    std::optional<int64_t> next;   // the sequence number expected next
  };
  void run();
  // Cuts the frames of `c.pending` that are complete into `w`, all arrived at `now_us`.
  void cut_frames(Connection& c, uint32_t now_us, DrainWindow& w);

  const boardsim::FloodKind kind_;
  std::vector<Connection> connections_;
  int stop_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t received_ = 0;
  uint64_t generation_ = 0;  // reset() counts up; the thread forgets its sequence numbers then
  DrainWindow window_;
  bool checked_ = false;
  std::string error_;
  std::string fault_;
  std::thread thread_;
};

}  // namespace korvane::bench

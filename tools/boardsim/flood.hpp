#pragma once
// Flood mode for benchmarks: a board emits connection-monitor reports or connection-event
// reports at a given rate, capped at what a 460800-baud line carries. Each event is the feature's
// layout followed by two more fields, "seq" (u32, from 0) and "send_time_us" (u32, the low 32
// bits of the monotonic clock in microseconds); readers of the plain layout ignore them.
#include <cstdint>
#include <optional>

#include "tools/boardsim/board_config.hpp"
#include "tools/boardsim/sim_board.hpp"

namespace boardsim {

// The flood event layout of a kind: the feature's event layout plus seq and send_time_us.
const tesk::Layout& floodLayout(FloodKind kind);
// Bytes on the line per flood event, frame overhead included.
size_t flood_frame_size(FloodKind kind);
inline constexpr double kLineBytesPerSecond = 460800.0 / 10.0;  // 8N1: ten bits a byte

class FloodSource {
 public:
  explicit FloodSource(SimBoard& board) : board_(board) {}
  void start(const FloodConfig& config);
  void stop();
  bool running() const { return running_; }
  double effective_rate() const { return rate_; }
  // Events of the current (or last) flood so far: the next sequence number.
  uint32_t sent() const { return seq_; }

 private:
  void tick();

  SimBoard& board_;
  bool running_ = false;
  FloodConfig config_;
  double rate_ = 0;
  uint32_t seq_ = 0;
  Clock::time_point started_;
  std::optional<SimBoard::TimerId> timer_;
};

}  // namespace boardsim

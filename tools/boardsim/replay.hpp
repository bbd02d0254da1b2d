#pragma once
// A captured board played back: the board's packets go out with their recorded timing, and the
// host's requests move the playback along. The capture alternates between what the host sent and
// what the board sent after it; playback stops at each captured request until the host sends the
// same frame, then goes on with the board's packets that followed it, timed from that moment. A
// request that comes early sends the board's packets before it at once, so the board's bytes
// always leave in their captured order. A synchronous request the capture does not hold at that
// point is answered with the first captured answer of its subsystem and command, if any. Runs on
// the board's thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tesk/message.hpp"
#include "tesk/pcapng.hpp"
#include "tools/boardsim/sim_board.hpp"

namespace boardsim {

// One board of a capture: its port (the interface's name), what its description says, and its
// packets in capture order.
struct CapturedBoard {
  std::string port;
  std::string description;
  std::optional<std::string> identifier;     // "identifier AA:BB:..." in the description
  std::optional<std::string> serial_number;  // "probe serial X" in the description
  std::vector<tesk::pcapng::Packet> packets;
};

// The board named `port`, or the capture's only board when `port` is empty; throws ConfigError
// naming the boards when the choice is not clear.
CapturedBoard captured_board(const tesk::pcapng::Capture& capture, const std::string& port);

class Replay {
 public:
  Replay(SimBoard& board, std::vector<tesk::pcapng::Packet> packets);

  // The first host to open the port starts the playback.
  void host_opened();
  // A frame the host sent.
  void request(const tesk::TESKMessage& message);

  size_t played() const { return played_; }

 private:
  bool from_host(size_t index) const;
  void play();
  void send(size_t index);
  void reschedule();

  SimBoard& board_;
  std::vector<tesk::pcapng::Packet> packets_;
  size_t cursor_ = 0;
  bool started_ = false;
  Clock::time_point anchor_now_{};
  uint64_t anchor_us_ = 0;
  SimBoard::TimerId timer_ = 0;
  size_t played_ = 0;
};

}  // namespace boardsim

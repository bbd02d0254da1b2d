#pragma once
// The virtual radio all boards of one run share: who advertises with which data, who is trying
// to connect to whom, and the links with their shared connection handles. Callable from any
// board's thread; what happens to another board is posted onto that board's thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "tesk/bytes.hpp"

namespace boardsim {

class SimBoard;

struct Advertiser {
  SimBoard* board = nullptr;
  tesk::Bytes address;  // wire order
  uint8_t address_type = 0;
  tesk::Bytes adv_data;
};

struct Link {
  uint16_t handle = 0;
  SimBoard* central = nullptr;
  SimBoard* peripheral = nullptr;
  uint8_t phy = 1;
  uint16_t interval = 40;
  bool rtls = false;  // made by the RTLS connect command, answered with RTLS responses
};

// HCI disconnect reasons the simulator reports.
inline constexpr uint8_t kReasonSupervisionTimeout = 0x08;
inline constexpr uint8_t kReasonRemoteUser = 0x13;
inline constexpr uint8_t kReasonLocalHost = 0x16;

class VirtualRadio {
 public:
  void start_advertising(Advertiser adv);
  void stop_advertising(SimBoard* board);
  std::vector<Advertiser> advertisers_except(const SimBoard* board) const;

  // Connects at once when an advertiser has that wire address, else keeps the initiator waiting
  // until one starts advertising. Both ends learn of the link on their own threads.
  void connect(SimBoard* central, const tesk::Bytes& address, uint8_t phy, bool rtls = false);
  // True when the board was still waiting.
  bool cancel_connect(SimBoard* central);

  // False when no link has that handle or the board is not on it.
  bool terminate(uint16_t handle, SimBoard* by);
  bool set_phy(uint16_t handle, SimBoard* by, uint8_t phy);
  std::optional<Link> link(uint16_t handle) const;
  // The other end of a link the board is on.
  SimBoard* peer(uint16_t handle, const SimBoard* board) const;

  // The board went away (reset, power off, unplug): its peers see a supervision timeout.
  void drop_board(SimBoard* board);

 private:
  struct Pending {
    SimBoard* central;
    tesk::Bytes address;
    uint8_t phy;
    bool rtls;
  };
  void establish_locked(const Pending& p, const Advertiser& adv);

  mutable std::mutex mutex_;
  std::vector<Advertiser> advertisers_;
  std::vector<Pending> pending_;
  std::map<uint16_t, Link> links_;
};

}  // namespace boardsim

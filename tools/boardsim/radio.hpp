#pragma once
// The virtual radio all boards of one run share: who advertises with which data, who is trying
// to connect to whom, and the links with their shared connection handles. Callable from any
// board's thread; what happens to another board is posted onto that board's thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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
  // What a board needs to follow or take over the link: a run-unique id (a block exported for
  // an earlier link on the same handle does not fit a later one), its access address, channel
  // map and the time of connection event 0 at the current interval.
  uint32_t id = 0;
  uint32_t access_addr = 0;
  std::array<uint8_t, 5> chan_map{0xFF, 0xFF, 0xFF, 0xFF, 0x1F};
  uint16_t latency = 0;
  uint16_t timeout = 500;  // 10 ms units
  std::chrono::steady_clock::time_point since{};

  uint16_t event_counter(std::chrono::steady_clock::time_point now) const;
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

  // Handover: `to` takes the end of the link that `from` holds; absent when the link with that
  // handle and id is gone or `from` is not on it.
  std::optional<Link> take_over(uint16_t handle, uint32_t id, SimBoard* from, SimBoard* to);
  // A connection update on a live link the board is on; the event counter runs on across it.
  std::optional<Link> update(uint16_t handle, SimBoard* by, const std::function<void(Link&)>& change);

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
  uint32_t next_link_id_ = 0;
};

}  // namespace boardsim

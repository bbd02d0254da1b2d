#pragma once
// Pairing feature: the board's pairing states and its bond storage. A bond record's length
// depends on the board's number of characteristic configurations, which the board reports in
// NWP_PAIRING_MAX_NUM_CHAR_CFG; the latest count sizes the next write and the next read parsed.
// Bond keys and OOB values reach callers only in event records, never a log line.
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "ble_device/ble_device_basic.hpp"
#include "ble_device/wire/pairing_wire.hpp"

namespace ble_device {

using wire::BondAddressTypes;
using wire::BondReadTypes;
using wire::PairingCommands;
using wire::PairingEventType;

// A bond as written to the board; byte arrays in wire order. Every array must have its length
// (peer_address 6, keys 16, random values 8, char_cfg 3 × max_num_char_cfg), and every number must
// fit its field (the width in the comment), or nothing is sent.
struct Bond {
  tesk::Bytes peer_address;
  int64_t peer_address_type = 0;  // u8
  int64_t state_flags = 0;        // u8
  tesk::Bytes local_ltk;
  int64_t local_div = 0;          // u16
  tesk::Bytes local_rand;
  int64_t local_key_size = 0;     // u8
  tesk::Bytes peer_ltk;
  int64_t peer_div = 0;           // u16
  tesk::Bytes peer_rand;
  int64_t peer_key_size = 0;      // u8
  tesk::Bytes irk;
  tesk::Bytes srk;
  int64_t sign_count = 0;         // u32
  tesk::Bytes char_cfg;

  // The named values of the bond record layout.
  ordered_json values() const;
};

class BleDevicePairing : public BleDeviceBasic {
 public:
  // The pairing history keeps the newest this many records, so a long run holds fixed memory.
  static constexpr size_t kMaxHistory = 1024;

  BleDevicePairing(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                   size_t max_event_list_size);

  // None of these waits; the answers arrive as events. Integer arguments are taken wide so that
  // a negative or too wide value is refused with tesk::BuildError instead of being cut down;
  // nothing is sent then.
  void get_max_num_char_cfg();
  void read_bond_from_nv(BondReadTypes mode, std::span<const uint8_t> peer_address, int64_t peer_address_type = 0);
  void write_bond_to_nv(const Bond& bond);
  // The named form: every field of the bond record but sign_count (0) must be present.
  void write_bond_to_nv(const ordered_json& bond);
  void set_oob_enable(int64_t conn_handle = 0, int64_t oob_enable = 0);
  // An absent value goes as 16 zero bytes.
  void set_remote_oob_data(int64_t conn_handle = 0, std::optional<tesk::Bytes> oob_confirm = std::nullopt,
                           std::optional<tesk::Bytes> oob_random = std::nullopt);
  void get_local_oob_data(int64_t conn_handle = 0);

  size_t max_num_char_cfg() const { return max_num_char_cfg_.load(); }
  // Records of the state-complete, -encrypted, -bond-saved, read-bond and local-OOB events,
  // oldest first.
  std::vector<ordered_json> pairing_history() const;
  std::optional<ordered_json> last_pairing_record() const;

  ordered_json message_parser(const tesk::TESKMessage& msg) override;

 private:
  void remember(const ordered_json& record);
  // A structured event too short for its layout: kept among the device's unknown events, neither
  // counted nor in the history.
  ordered_json unknown(const tesk::TESKMessage& msg, size_t wanted);

  std::atomic<size_t> max_num_char_cfg_{0};
  mutable std::mutex history_mutex_;
  std::deque<ordered_json> history_;
};

}  // namespace ble_device

#pragma once
// L2CAP: PSMs, credit-based channels, the data sent on them and the record of channel events.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "ble_device/ble_device_basic.hpp"
#include "ble_device/wire/l2cap_wire.hpp"

namespace ble_device {

class BleDeviceL2CAP : public BleDeviceBasic {
 public:
  // The history keeps at most this many records, the newest.
  static constexpr size_t kMaxHistory = 1024;

  BleDeviceL2CAP(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                 size_t max_event_list_size);

  // None of these waits; outcomes arrive as L2CAP events.
  void open_psm(int64_t psm = 1);
  void close_psm(int64_t psm);
  void connect_request(int64_t conn_handle, int64_t psm, int64_t peer_psm);
  // data_len is the number of data bytes; more than fit 16 bits is an encoding error.
  void send_data(int64_t conn_handle, int64_t channel_id, const std::vector<uint8_t>& data = {});

  // Every L2CAP event record in arrival order (the newest kMaxHistory).
  std::vector<ordered_json> history() const;
  std::optional<ordered_json> last_record() const;

  ordered_json message_parser(const tesk::TESKMessage& msg) override;

 private:
  mutable std::mutex mutex_;
  std::deque<ordered_json> history_;
  std::optional<ordered_json> last_record_;
};

}  // namespace ble_device

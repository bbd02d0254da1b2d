#pragma once
// Handover feature: the serving node exports the state of a live connection as an opaque block,
// a candidate node takes the connection over with that block, and the serving node is closed.
// Commands return once queued; outcomes arrive as events (NWP_HANDOVER_SN_DATA on the serving
// node; the link-established event with status 0xFC and NWP_HANDOVER_CN_STATUS on the candidate).
#include <cstdint>

#include "ble_device/ble_device_basic.hpp"
#include "ble_device/wire/handover_wire.hpp"

namespace ble_device {

using wire::HandoverCommands;
using wire::HandoverEventType;

class BleDeviceHandover : public BleDeviceBasic {
 public:
  BleDeviceHandover(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                    size_t max_event_list_size);

  // Integer arguments are taken wide so that a negative or too wide value is refused with
  // tesk::BuildError instead of being cut down; nothing is sent then.
  void start_serving_node(int64_t conn_handle = 0, int64_t min_gatt_handle = 0, int64_t max_gatt_handle = 0,
                          int64_t handover_sn_mode = 0);
  // `data` is the serving node's block (a byte sequence, for example the record's "data"),
  // sent unchanged after the 16 fixed bytes.
  void start_candidate_node(int64_t offset, int64_t max_err_time = 0, int64_t max_num_conn_events = 6,
                            int64_t tx_burst_ratio = 30, const ordered_json& data = ordered_json::array());
  void close_serving_node(int64_t conn_handle = 0, int64_t status = 0);

  ordered_json message_parser(const tesk::TESKMessage& msg) override;
};

}  // namespace ble_device

#pragma once
// Connection monitor feature: a serving board exports the state of a live connection, a monitor
// board synchronises to it and reports every packet it hears, and the serving board's connection
// updates are forwarded to the monitor. Commands return once queued; outcomes arrive as events.
// A request thread and a forwarding thread may use one object at once: each command is built
// and queued as one unit.
#include <cstdint>

#include "ble_device/ble_device_basic.hpp"
#include "ble_device/wire/cm_wire.hpp"

namespace ble_device {

using wire::CmCommands;
using wire::CmConnUpdateType;
using wire::CmEventType;
using wire::CmrConnectionRoleTypes;
using wire::CmStopReasonType;

class BleDeviceCm : public BleDeviceBasic {
 public:
  BleDeviceCm(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
              size_t max_event_list_size);

  // Integer arguments are taken wide so that a negative or too wide value is refused with
  // tesk::BuildError instead of being cut down; nothing is sent then.
  void start_cm_serving(int64_t conn_handle = 0);
  // data_len is the caller's (the serving-data record's "data_len"); a data_len that differs from
  // the number of bytes in `data` is refused with tesk::BuildError before anything is sent.
  void start_monitoring(int64_t time_delta = 0, int64_t time_delta_err = 0, int64_t conn_timeout = 5000,
                        int64_t max_sync_attempts = 6, int64_t adjustment_events = 4, int64_t conn_role = 0,
                        int64_t data_len = 0, const ordered_json& data = ordered_json::array());
  void stop_monitoring(int64_t conn_handle = 0);
  // Forwards a NWP_CM_CONN_UPDATE_EVENT record: its access_addr, event_counter, update_type,
  // data_len and data; the record's connection_handle is not sent.
  void update_conn(const ordered_json& record);

  ordered_json message_parser(const tesk::TESKMessage& msg) override;
};

}  // namespace ble_device

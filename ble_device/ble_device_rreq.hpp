#pragma once
// Ranging requester feature: fetches ranging data from the peer after Channel Sounding procedures.
// Typical use: start, enable on the connection, then for each NWP_RREQ_DATA_READY a
// get_ranging_data with its ranging_counter; NWP_RREQ_STATUS reports the outcome.
#include "ble_device/ble_device_basic.hpp"
#include "ble_device/wire/rreq_wire.hpp"

namespace ble_device {

using wire::RREQCommands;
using wire::RREQEnableModes;
using wire::RREQEventType;
using wire::RREQStatus;

class BleDeviceRREQ : public BleDeviceBasic {
 public:
  BleDeviceRREQ(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                size_t max_event_list_size);

  // None of these waits. Integer arguments are taken wide so that a negative or too wide value is
  // refused with tesk::BuildError instead of being cut down; nothing is sent then.
  void start();
  // enable_mode 0 is the default but no mode; callers pass RREQ_ON_DEMAND (1) or RREQ_REAL_TIME (2).
  void enable(int64_t conn_handle = 0, int64_t enable_mode = 0);
  void enable(int64_t conn_handle, RREQEnableModes mode) { enable(conn_handle, static_cast<int64_t>(mode)); }
  void disable(int64_t conn_handle = 0);
  void get_ranging_data(int64_t conn_handle = 0, int64_t ranging_counter = 0);

  ordered_json message_parser(const tesk::TESKMessage& msg) override;
};

}  // namespace ble_device

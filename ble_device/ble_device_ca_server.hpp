#pragma once
// Car-access server feature: indications on a connection, and what the peer does to the server
// (CCC changes, indication confirmations, completed long writes).
#include "ble_device/ble_device_basic.hpp"
#include "ble_device/wire/ca_server_wire.hpp"

namespace ble_device {

using wire::CaServerCommands;
using wire::CaServerEventType;

class BleDeviceCaServer : public BleDeviceBasic {
 public:
  BleDeviceCaServer(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                    size_t max_event_list_size);

  // Does not wait; the peer's confirmation arrives as NWP_CA_SERVER_INDICATION_CNF. A handle that
  // does not fit its 16 bits is refused with tesk::BuildError and nothing is sent.
  void send_indication(int64_t conn_handle = 0);

  ordered_json message_parser(const tesk::TESKMessage& msg) override;
};

}  // namespace ble_device

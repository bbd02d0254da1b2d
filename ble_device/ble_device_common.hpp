#pragma once
// The feature every device has: the board's own address and its reset.
#include "ble_device/ble_device_basic.hpp"
#include "ble_device/wire/common_wire.hpp"

namespace ble_device {

class BleDeviceCommon : public BleDeviceBasic {
 public:
  BleDeviceCommon(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                  size_t max_event_list_size);

  // Asks for NWP_COMMON_DEVICE_ADDRESS; does not wait.
  void get_address();
  // Resets the board; does not wait and changes nothing of the device object.
  void reset_device();

  ordered_json message_parser(const tesk::TESKMessage& msg) override;
};

}  // namespace ble_device

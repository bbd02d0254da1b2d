#pragma once
// GATT: the MTU exchange and the MTU it settled on.
#include <atomic>

#include "ble_device/ble_device_basic.hpp"
#include "ble_device/wire/gatt_wire.hpp"

namespace ble_device {

class BleDeviceGATT : public BleDeviceBasic {
 public:
  BleDeviceGATT(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                size_t max_event_list_size);

  // Sends; the outcome is a NWP_GATT_MTU_UPDATED_EVENT. No wait.
  void mtu_exchange(int64_t conn_handle = 0, int64_t mtu_size = 255);
  // The MTU of the latest MTU-updated event, 0 before the first.
  int64_t mtu_size() const { return mtu_size_; }

  ordered_json message_parser(const tesk::TESKMessage& msg) override;

 private:
  std::atomic<int64_t> mtu_size_{0};
};

}  // namespace ble_device

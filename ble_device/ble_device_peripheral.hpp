#pragma once
// The peripheral role: advertising start and stop, confirmed by the board's advertising events.
#include <atomic>

#include "ble_device/ble_device_basic.hpp"
#include "ble_device/wire/peripheral_wire.hpp"

namespace ble_device {

class BleDevicePeripheral : public BleDeviceBasic {
 public:
  using AdvOptions = wire::AdvOptions;

  BleDevicePeripheral(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                      size_t max_event_list_size);

  // Clears `is_advertising`, sends the start and, when synchronous, waits for an advertising
  // start event that arrived after the command ("Advertise started"), even when a connecting
  // central has ended the advertising again since. Values outside their
  // field widths are encoding errors (tesk::BuildError) and nothing is sent.
  void start_advertising(int64_t adv_handle = 0, int64_t enable_options = 0, int64_t duration_or_max_events = 0);
  void start_advertising(int64_t adv_handle, AdvOptions enable_options, int64_t duration_or_max_events) {
    start_advertising(adv_handle, static_cast<int64_t>(enable_options), duration_or_max_events);
  }
  // Sends the stop and, when synchronous, waits for `is_advertising` to be false or an advertising
  // end after the command ("Advertise disabled"); the flag is not cleared first, so this ends at
  // once when nothing advertises.
  void stop_advertising(int64_t adv_handle = 0);

  bool is_advertising() const { return is_advertising_; }

  ordered_json message_parser(const tesk::TESKMessage& msg) override;

 private:
  std::atomic<bool> is_advertising_{false};
};

}  // namespace ble_device

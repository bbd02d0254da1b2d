#include "ble_device/ble_device_peripheral.hpp"

namespace ble_device {

using wire::PeripheralCommands;
using wire::PeripheralEventType;

BleDevicePeripheral::BleDevicePeripheral(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device,
                                         bool sync_command, size_t max_event_list_size)
    : BleDeviceBasic(std::move(logger), wire::peripheralEventTypeTable(), max_event_list_size) {
  ble_device_ = ble_device;
  sync_command_ = sync_command;
  app_specifier_ = AppSpecifier::APP_SPECIFIER_PERIPHERAL;
}

void BleDevicePeripheral::start_advertising(int64_t adv_handle, int64_t enable_options, int64_t duration_or_max_events) {
  ordered_json values{{"duration_or_max_events", duration_or_max_events},
                      {"enable_options", enable_options},
                      {"adv_handle", adv_handle}};
  wire::advertiseStartCmdLayout().encode(values);  // an encoding error leaves the flag alone
  is_advertising_ = false;
  const uint64_t mark =
      send_command(static_cast<uint8_t>(PeripheralCommands::PERI_CMD_ADVERTISE_START), &wire::advertiseStartCmdLayout(), values);
  if (!sync_command_) return;
  const auto started = static_cast<int64_t>(PeripheralEventType::NWP_ADV_START_AFTER_ENABLE);
  // The confirming event itself ends the wait: the flag may already be false again when the
  // advertising stopped at once (a central connected).
  ble_device_wait([&] { return counted_after(started, mark); }, "Advertise started");
}

void BleDevicePeripheral::stop_advertising(int64_t adv_handle) {
  const uint64_t mark = send_command(static_cast<uint8_t>(PeripheralCommands::PERI_CMD_ADVERTISE_STOP),
                                     &wire::advertiseStopCmdLayout(), ordered_json{{"adv_handle", adv_handle}});
  if (!sync_command_) return;
  const auto ended = static_cast<int64_t>(PeripheralEventType::NWP_ADV_END_AFTER_DISABLE);
  ble_device_wait([&] { return !is_advertising_ || counted_after(ended, mark); }, "Advertise disabled");
}

ordered_json BleDevicePeripheral::message_parser(const tesk::TESKMessage& msg) {
  const auto type = nwp_event_type(msg).value_or(0);
  ordered_json record{{"adv_handle", nwp_data_text(msg)}};
  if (type == static_cast<uint16_t>(PeripheralEventType::NWP_ADV_START_AFTER_ENABLE)) is_advertising_ = true;
  else if (type == static_cast<uint16_t>(PeripheralEventType::NWP_ADV_END_AFTER_DISABLE)) is_advertising_ = false;
  count(type, record);
  return record;
}

}  // namespace ble_device

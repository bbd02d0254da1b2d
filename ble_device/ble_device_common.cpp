#include "ble_device/ble_device_common.hpp"

namespace ble_device {

using wire::CommonCommands;
using wire::CommonEventType;

BleDeviceCommon::BleDeviceCommon(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                                 size_t max_event_list_size)
    : BleDeviceBasic(std::move(logger), wire::commonEventTypeTable(), max_event_list_size) {
  ble_device_ = ble_device;
  sync_command_ = sync_command;
  app_specifier_ = AppSpecifier::APP_SPECIFIER_COMMON;
}

void BleDeviceCommon::get_address() {
  send_command(static_cast<uint8_t>(CommonCommands::COMMON_CMD_GET_DEV_ADDR), nullptr, std::nullopt);
}

void BleDeviceCommon::reset_device() {
  send_command(static_cast<uint8_t>(CommonCommands::COMMON_CMD_RESET_DEVICE), nullptr, std::nullopt);
}

ordered_json BleDeviceCommon::message_parser(const tesk::TESKMessage& msg) {
  switch (static_cast<CommonEventType>(nwp_event_type(msg).value_or(0))) {
    case CommonEventType::NWP_COMMON_DEVICE_ADDRESS: return count_structured(wire::commonDeviceAddressLayout(), msg);
    case CommonEventType::NWP_COMMON_COMMAND_STATUS_EVENT: return count_structured(wire::commonCommandStatusLayout(), msg);
    case CommonEventType::NWP_COMMON_HCI_COMPLETE_EVENT: return count_structured(wire::commonHciCompleteLayout(), msg);
    case CommonEventType::NWP_COMMON_HCI_LE_EVENT: return count_structured(wire::commonHciLeLayout(), msg);
  }
  return count_unstructured(msg);
}

}  // namespace ble_device

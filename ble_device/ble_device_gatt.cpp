#include "ble_device/ble_device_gatt.hpp"

namespace ble_device {

using wire::GATTCommands;
using wire::GATTEventType;

BleDeviceGATT::BleDeviceGATT(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                             size_t max_event_list_size)
    : BleDeviceBasic(std::move(logger), wire::gattEventTypeTable(), max_event_list_size) {
  ble_device_ = ble_device;
  sync_command_ = sync_command;
  app_specifier_ = AppSpecifier::APP_SPECIFIER_GATT;
}

void BleDeviceGATT::mtu_exchange(int64_t conn_handle, int64_t mtu_size) {
  send_command(static_cast<uint8_t>(GATTCommands::GATT_CMD_MTU_EXCHANGE), &wire::mtuExchangeCmdLayout(),
               ordered_json{{"conn_handle", conn_handle}, {"mtu_size", mtu_size}});
}

ordered_json BleDeviceGATT::message_parser(const tesk::TESKMessage& msg) {
  const auto type = nwp_event_type(msg).value_or(0);
  if (type == static_cast<uint16_t>(GATTEventType::NWP_GATT_MTU_UPDATED_EVENT)) {
    if (auto record = parse_struct(wire::mtuUpdatedLayout(), msg)) {
      mtu_size_ = (*record)["new_conn_mtu"].get<int64_t>();
      count(type, *record);
      return *record;
    }
  }
  return count_unstructured(msg);
}

}  // namespace ble_device

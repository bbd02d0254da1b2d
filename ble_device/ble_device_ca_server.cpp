#include "ble_device/ble_device_ca_server.hpp"

namespace ble_device {

BleDeviceCaServer::BleDeviceCaServer(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                                     size_t max_event_list_size)
    : BleDeviceBasic(std::move(logger), wire::caServerEventTypeTable(), max_event_list_size) {
  ble_device_ = ble_device;
  sync_command_ = sync_command;
  app_specifier_ = AppSpecifier::APP_SPECIFIER_CA_SERVER;
}

void BleDeviceCaServer::send_indication(int64_t conn_handle) {
  send_command(static_cast<uint8_t>(CaServerCommands::CA_SERVER_CMD_SEND_INDICATION), &wire::sendIndicationCmdLayout(),
               ordered_json{{"conn_handle", conn_handle}});
}

ordered_json BleDeviceCaServer::message_parser(const tesk::TESKMessage& msg) {
  switch (static_cast<CaServerEventType>(nwp_event_type(msg).value_or(0))) {
    case CaServerEventType::NWP_CA_SERVER_CCC_UPDATE: return count_structured(wire::cccUpdateLayout(), msg);
    case CaServerEventType::NWP_CA_SERVER_INDICATION_CNF: return count_structured(wire::indicationCnfLayout(), msg);
    case CaServerEventType::NWP_CA_SERVER_LONG_WRITE_DONE: return count_structured(wire::longWriteDoneLayout(), msg);
  }
  return count_unstructured(msg);
}

}  // namespace ble_device

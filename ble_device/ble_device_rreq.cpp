#include "ble_device/ble_device_rreq.hpp"

namespace ble_device {

namespace {
uint8_t code(RREQCommands c) { return static_cast<uint8_t>(c); }
}  // namespace

BleDeviceRREQ::BleDeviceRREQ(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                             size_t max_event_list_size)
    : BleDeviceBasic(std::move(logger), wire::rreqEventTypeTable(), max_event_list_size) {
  ble_device_ = ble_device;
  sync_command_ = sync_command;
  app_specifier_ = AppSpecifier::APP_SPECIFIER_RREQ;
}

void BleDeviceRREQ::start() { send_command(code(RREQCommands::RREQ_CMD_START), nullptr, std::nullopt); }

void BleDeviceRREQ::enable(int64_t conn_handle, int64_t enable_mode) {
  send_command(code(RREQCommands::RREQ_CMD_ENABLE), &wire::rreqEnableCmdLayout(),
               ordered_json{{"conn_handle", conn_handle}, {"enable_mode", enable_mode}});
}

void BleDeviceRREQ::disable(int64_t conn_handle) {
  send_command(code(RREQCommands::RREQ_CMD_DISABLE), &wire::rreqDisableCmdLayout(),
               ordered_json{{"conn_handle", conn_handle}});
}

void BleDeviceRREQ::get_ranging_data(int64_t conn_handle, int64_t ranging_counter) {
  send_command(code(RREQCommands::RREQ_CMD_GET_RANGING_DATA), &wire::rreqGetRangingDataCmdLayout(),
               ordered_json{{"conn_handle", conn_handle}, {"ranging_counter", ranging_counter}});
}

ordered_json BleDeviceRREQ::message_parser(const tesk::TESKMessage& msg) {
  switch (static_cast<RREQEventType>(nwp_event_type(msg).value_or(0))) {
    case RREQEventType::NWP_RREQ_DATA_READY: return count_structured(wire::rreqDataReadyLayout(), msg);
    case RREQEventType::NWP_RREQ_STATUS: return count_structured(wire::rreqStatusLayout(), msg);
  }
  return count_unstructured(msg);
}

}  // namespace ble_device

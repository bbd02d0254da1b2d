#include "ble_device/ble_device_handover.hpp"

namespace ble_device {

BleDeviceHandover::BleDeviceHandover(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                                     size_t max_event_list_size)
    : BleDeviceBasic(std::move(logger), wire::handoverEventTypeTable(), max_event_list_size) {
  ble_device_ = ble_device;
  sync_command_ = sync_command;
  app_specifier_ = AppSpecifier::APP_SPECIFIER_HANDOVER;
}

void BleDeviceHandover::start_serving_node(int64_t conn_handle, int64_t min_gatt_handle, int64_t max_gatt_handle,
                                           int64_t handover_sn_mode) {
  send_command(static_cast<uint8_t>(HandoverCommands::HANDOVER_CMD_START_SN), &wire::handoverStartSnCmdLayout(),
               ordered_json{{"conn_handle", conn_handle},
                            {"min_gatt_handle", min_gatt_handle},
                            {"max_gatt_handle", max_gatt_handle},
                            {"handover_sn_mode", handover_sn_mode}});
}

void BleDeviceHandover::start_candidate_node(int64_t offset, int64_t max_err_time, int64_t max_num_conn_events,
                                             int64_t tx_burst_ratio, const ordered_json& data) {
  send_command(static_cast<uint8_t>(HandoverCommands::HANDOVER_CMD_START_CN), &wire::handoverStartCnCmdLayout(),
               ordered_json{{"offset", offset},
                            {"max_err_time", max_err_time},
                            {"max_num_conn_events", max_num_conn_events},
                            {"tx_burst_ratio", tx_burst_ratio},
                            {"data", data}});
}

void BleDeviceHandover::close_serving_node(int64_t conn_handle, int64_t status) {
  send_command(static_cast<uint8_t>(HandoverCommands::HANDOVER_CMD_CLOSE_SN), &wire::handoverCloseSnCmdLayout(),
               ordered_json{{"conn_handle", conn_handle}, {"status", status}});
}

ordered_json BleDeviceHandover::message_parser(const tesk::TESKMessage& msg) {
  switch (static_cast<HandoverEventType>(nwp_event_type(msg).value_or(0))) {
    case HandoverEventType::NWP_HANDOVER_SN_DATA: return count_structured(wire::handoverSnDataLayout(), msg);
    case HandoverEventType::NWP_HANDOVER_CN_STATUS: return count_structured(wire::handoverCnStatusLayout(), msg);
  }
  return count_unstructured(msg);
}

}  // namespace ble_device

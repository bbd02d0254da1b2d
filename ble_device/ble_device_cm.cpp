#include "ble_device/ble_device_cm.hpp"

namespace ble_device {

BleDeviceCm::BleDeviceCm(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                         size_t max_event_list_size)
    : BleDeviceBasic(std::move(logger), wire::cmEventTypeTable(), max_event_list_size) {
  ble_device_ = ble_device;
  sync_command_ = sync_command;
  app_specifier_ = AppSpecifier::APP_SPECIFIER_CM;
}

void BleDeviceCm::start_cm_serving(int64_t conn_handle) {
  send_command(static_cast<uint8_t>(CmCommands::CM_CMD_START_SERVING), &wire::cmConnHandleCmdLayout(),
               ordered_json{{"conn_handle", conn_handle}});
}

void BleDeviceCm::start_monitoring(int64_t time_delta, int64_t time_delta_err, int64_t conn_timeout,
                                   int64_t max_sync_attempts, int64_t adjustment_events, int64_t conn_role,
                                   int64_t data_len, const ordered_json& data) {
  send_command(static_cast<uint8_t>(CmCommands::CM_CMD_START_MONITORING), &wire::cmStartMonitoringCmdLayout(),
               ordered_json{{"time_delta", time_delta},
                            {"time_delta_err", time_delta_err},
                            {"conn_timeout", conn_timeout},
                            {"max_sync_attempts", max_sync_attempts},
                            {"adjustment_events", adjustment_events},
                            {"conn_role", conn_role},
                            {"data_len", data_len},
                            {"data", data}});
}

void BleDeviceCm::stop_monitoring(int64_t conn_handle) {
  send_command(static_cast<uint8_t>(CmCommands::CM_CMD_STOP_MONITORING), &wire::cmConnHandleCmdLayout(),
               ordered_json{{"conn_handle", conn_handle}});
}

void BleDeviceCm::update_conn(const ordered_json& record) {
  if (!record.is_object()) throw tesk::BuildError("a connection update must be given as its event record");
  ordered_json values = ordered_json::object();
  // Only these keys go on the wire; a missing one is refused by the layout before anything is sent.
  for (const char* key : {"access_addr", "event_counter", "update_type", "data_len", "data"})
    if (auto it = record.find(key); it != record.end()) values[key] = *it;
  send_command(static_cast<uint8_t>(CmCommands::CM_CMD_UPDATE_CONN), &wire::cmUpdateConnCmdLayout(), values);
}

ordered_json BleDeviceCm::message_parser(const tesk::TESKMessage& msg) {
  switch (static_cast<CmEventType>(nwp_event_type(msg).value_or(0))) {
    case CmEventType::NWP_CM_SERVING_DATA: return count_structured(wire::cmServingDataLayout(), msg);
    case CmEventType::NWP_CM_REPORT: return count_structured(wire::cmReportLayout(), msg);
    case CmEventType::NWP_CM_START: return count_structured(wire::cmStartLayout(), msg);
    case CmEventType::NWP_CM_STOP: return count_structured(wire::cmStopLayout(), msg);
    case CmEventType::NWP_CM_CONN_UPDATE_EVENT: return count_structured(wire::cmConnUpdateLayout(), msg);
  }
  return count_unstructured(msg);
}

}  // namespace ble_device

#include "ble_device/ble_device_cs.hpp"

#include "ble_device/ble_device.hpp"

namespace ble_device {

using wire::CsCommands;

namespace {

ordered_json zero_bytes(size_t n) { return ordered_json(std::vector<uint8_t>(n, 0)); }

}  // namespace

BleDeviceCs::BleDeviceCs(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                         size_t max_event_list_size)
    : BleDeviceBasic(std::move(logger), wire::csEventTypeTable(), max_event_list_size) {
  ble_device_ = ble_device;
  sync_command_ = sync_command;
  app_specifier_ = AppSpecifier::APP_SPECIFIER_CS;
}

void BleDeviceCs::send(CsCommands cmd, const tesk::Layout* layout, const std::optional<ordered_json>& values) {
  send_command(static_cast<uint8_t>(cmd), layout, values);
}

void BleDeviceCs::read_local_supported_capabilities() { send(CsCommands::CS_CMD_READ_LOCAL_CAP, nullptr, std::nullopt); }

void BleDeviceCs::read_remote_supported_capabilities(int64_t conn_handle) {
  send(CsCommands::CS_CMD_READ_REMOTE_CAP, &wire::csConnHandleCmdLayout(), ordered_json{{"conn_handle", conn_handle}});
}

void BleDeviceCs::create_config(const ordered_json& param_record) {
  send(CsCommands::CS_CMD_CREATE_CONFIG, &wire::csCreateConfigCmdLayout(), param_record);
}

void BleDeviceCs::security_enable(int64_t conn_handle) {
  send(CsCommands::CS_CMD_SECURITY_ENABLE, &wire::csConnHandleCmdLayout(), ordered_json{{"conn_handle", conn_handle}});
}

void BleDeviceCs::set_default_settings(int64_t conn_handle, int64_t role_enable, int64_t sync_anthenna_selection,
                                       int64_t max_tx_power) {
  send(CsCommands::CS_CMD_SET_DEFAULT_SETTINGS, &wire::csSetDefaultSettingsCmdLayout(),
       ordered_json{{"conn_handle", conn_handle},
                    {"role_enable", role_enable},
                    {"sync_anthenna_selection", sync_anthenna_selection},
                    {"max_tx_power", max_tx_power}});
}

void BleDeviceCs::read_remote_fae_table(int64_t conn_handle) {
  send(CsCommands::CS_CMD_READ_FAE_TABLE, &wire::csConnHandleCmdLayout(), ordered_json{{"conn_handle", conn_handle}});
}

void BleDeviceCs::write_remote_fae_table(int64_t conn_handle, const std::optional<ordered_json>& reflector_table) {
  send(CsCommands::CS_CMD_WRITE_FAE_TABLE, &wire::csWriteFaeTableCmdLayout(),
       ordered_json{{"conn_handle", conn_handle},
                    {"reflector_table", reflector_table ? *reflector_table : zero_bytes(wire::kCsFaeTableLen)}});
}

void BleDeviceCs::remove_config(int64_t conn_handle, int64_t config_id) {
  send(CsCommands::CS_CMD_REMOVE_CONFIG, &wire::csRemoveConfigCmdLayout(),
       ordered_json{{"conn_handle", conn_handle}, {"config_id", config_id}});
}

void BleDeviceCs::set_channel_classification(const std::optional<ordered_json>& chnl_class) {
  send(CsCommands::CS_CMD_SET_CHNL_CLASS, &wire::csSetChnlClassCmdLayout(),
       ordered_json{{"chnl_class", chnl_class ? *chnl_class : zero_bytes(wire::kCsChannelMapLen)}});
}

void BleDeviceCs::set_procedure_params(const ordered_json& param_record) {
  send(CsCommands::CS_CMD_SET_PROCEDURE_PARAMS, &wire::csSetProcedureParamsCmdLayout(), param_record);
}

void BleDeviceCs::procedure_enable(int64_t conn_handle, int64_t config_id, int64_t enable) {
  send(CsCommands::CS_CMD_PROCEDURE_ENABLE, &wire::csProcedureEnableCmdLayout(),
       ordered_json{{"conn_handle", conn_handle}, {"config_id", config_id}, {"enable", enable}});
}

void BleDeviceCs::set_default_antenna(int64_t default_antenna_index) {
  send(CsCommands::CS_CMD_SET_DEFAULT_ANT, &wire::csSetDefaultAntCmdLayout(),
       ordered_json{{"default_antenna_index", default_antenna_index}});
}

ordered_json BleDeviceCs::message_parser(const tesk::TESKMessage& msg) {
  if (const tesk::Layout* layout = wire::csEventLayout(nwp_event_type(msg).value_or(0)))
    return count_structured(*layout, msg);
  return count_unstructured(msg);
}

BleDeviceCs* cs_of(const BleDevice& device) { return dynamic_cast<BleDeviceCs*>(device.feature(Feature::cs)); }

}  // namespace ble_device

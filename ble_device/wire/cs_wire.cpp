#include "ble_device/wire/cs_wire.hpp"

namespace ble_device::wire {

using namespace tesk::fields;

const tesk::EnumTable& csCommandsTable() {
  static const tesk::EnumTable t("CsCommands", {
      {"CS_CMD_READ_LOCAL_CAP", 0}, {"CS_CMD_READ_REMOTE_CAP", 1}, {"CS_CMD_CREATE_CONFIG", 2},
      {"CS_CMD_SECURITY_ENABLE", 3}, {"CS_CMD_SET_DEFAULT_SETTINGS", 4}, {"CS_CMD_READ_FAE_TABLE", 5},
      {"CS_CMD_WRITE_FAE_TABLE", 6}, {"CS_CMD_REMOVE_CONFIG", 7}, {"CS_CMD_SET_CHNL_CLASS", 8},
      {"CS_CMD_SET_PROCEDURE_PARAMS", 9}, {"CS_CMD_PROCEDURE_ENABLE", 10}, {"CS_CMD_SET_DEFAULT_ANT", 11},
  });
  return t;
}

const tesk::EnumTable& csEventTypeTable() {
  static const tesk::EnumTable t("CsEventType", {
      {"NWP_CS_READ_REMOTE_CAPS", 64}, {"NWP_CS_CONFIG_COMPLETE", 65}, {"NWP_CS_READ_REMOTE_FAE_TABLE", 66},
      {"NWP_CS_SECURITY_ENABLE_COMPLETE", 67}, {"NWP_CS_PROCEDURE_ENABLE_COMPLETE", 68},
      {"NWP_CS_SUBEVENT_RESULTS", 69}, {"NWP_CS_SUBEVENT_RESULTS_CONTINUE", 70},
      {"NWP_CS_APP_DISTANCE_RESULTS", 96}, {"NWP_CS_APP_DISTANCE_EXTENDED_RESULTS", 97},
  });
  return t;
}

const tesk::Layout& csConnHandleCmdLayout() {
  static const tesk::Layout l{u16("conn_handle")};
  return l;
}

const tesk::Layout& csCreateConfigCmdLayout() {
  static const tesk::Layout l{u16("conn_handle"),
                              u8("config_id"),
                              u8("create_context"),
                              u8("main_mode"),
                              u8("sub_mode"),
                              u8("main_mode_min_steps"),
                              u8("main_mode_max_steps"),
                              u8("main_mode_repetition"),
                              u8("mode_zero_steps"),
                              u8("role"),
                              u8("rtt_type"),
                              u8("cs_sync_phy"),
                              bytes("channel_map", kCsChannelMapLen),
                              u8("channel_map_repetition"),
                              u8("ch_sel"),
                              u8("ch3c_shape"),
                              u8("ch3C_jump")};
  return l;
}

const tesk::Layout& csSetDefaultSettingsCmdLayout() {
  static const tesk::Layout l{u16("conn_handle"), u8("role_enable"), u8("sync_anthenna_selection"), u8("max_tx_power")};
  return l;
}

const tesk::Layout& csWriteFaeTableCmdLayout() {
  static const tesk::Layout l{u16("conn_handle"), bytes("reflector_table", kCsFaeTableLen)};
  return l;
}

const tesk::Layout& csRemoveConfigCmdLayout() {
  static const tesk::Layout l{u16("conn_handle"), u8("config_id")};
  return l;
}

const tesk::Layout& csSetChnlClassCmdLayout() {
  static const tesk::Layout l{bytes("chnl_class", kCsChannelMapLen)};
  return l;
}

const tesk::Layout& csSetProcedureParamsCmdLayout() {
  static const tesk::Layout l{u16("conn_handle"),
                              u8("config_id"),
                              u16("max_procedure_duration"),
                              u16("min_procedure_interval"),
                              u16("max_procedure_interval"),
                              u16("max_procedure_count"),
                              u32("min_sub_event_length"),
                              u32("max_sub_event_length"),
                              u8("aci"),
                              u8("phy"),
                              u8("tx_power_delta"),
                              u8("preferred_peer_antenna"),
                              u8("snr_ctrl_i"),
                              u8("snr_ctrl_r"),
                              u8("enable")};
  return l;
}

const tesk::Layout& csProcedureEnableCmdLayout() {
  static const tesk::Layout l{u16("conn_handle"), u8("config_id"), u8("enable")};
  return l;
}

const tesk::Layout& csSetDefaultAntCmdLayout() {
  static const tesk::Layout l{u8("default_antenna_index")};
  return l;
}

const tesk::Layout& csReadRemoteCapsLayout() {
  static const tesk::Layout l{u16("event"),
                              u16("conn_handle"),
                              u8("status"),
                              u8("num_config"),
                              u16("max_procedures"),
                              u8("num_antennas"),
                              u8("max_ant_path"),
                              u8("role"),
                              u8("optional_modes"),
                              u8("rtt_cap"),
                              u8("rtt_aa_only_n"),
                              u8("rtt_sounding_n"),
                              u8("rtt_random_payload_n"),
                              u16("nadm_sounding"),
                              u16("nadm_random_seq"),
                              u8("optional_cs_sync_phy"),
                              u8("no_fae"),
                              u8("ch_sel_3c"),
                              u8("cs_based_ranging"),
                              u16("t_ip1_cap"),
                              u16("t_ip2_cap"),
                              u16("t_fcs_cap"),
                              u16("t_pm_csap"),
                              u8("t_sw_cap"),
                              u8("snr_tx_cap")};
  return l;
}

const tesk::Layout& csConfigCompleteLayout() {
  static const tesk::Layout l{u16("event"),
                              u16("conn_handle"),
                              u8("status"),
                              u8("config_id"),
                              u8("state"),
                              u8("main_mode"),
                              u8("sub_mode"),
                              u8("main_mode_min_steps"),
                              u8("main_mode_max_steps"),
                              u8("main_mode_repetition"),
                              u8("mode_zero_steps"),
                              u8("role"),
                              u8("rtt_type"),
                              u8("cs_sync_phy"),
                              bytes("channel_map", kCsChannelMapLen),
                              u8("ch_m_repetition"),
                              u8("ch_sel"),
                              u8("ch3c_shape"),
                              u8("ch3c_jump"),
                              u8("rfu0"),
                              u8("t_ip1"),
                              u8("t_ip2"),
                              u8("t_fcs"),
                              u8("t_pm"),
                              u8("rfu")};
  return l;
}

const tesk::Layout& csReadRemoteFaeTableLayout() {
  static const tesk::Layout l{u16("event"), u16("conn_handle"), u8("status"), bytes("fae_table", kCsFaeTableLen)};
  return l;
}

const tesk::Layout& csSecurityEnableCompleteLayout() {
  static const tesk::Layout l{u16("event"), u16("conn_handle"), u8("status")};
  return l;
}

const tesk::Layout& csProcedureEnableCompleteLayout() {
  static const tesk::Layout l{u16("event"),
                              u8("status"),
                              u16("conn_handle"),
                              u8("config_id"),
                              u8("enable"),
                              u8("aci"),
                              u8("pwr_delta"),
                              u32("sub_event_len"),
                              u8("sub_events_per_event"),
                              u16("sub_event_interval"),
                              u16("event_interval"),
                              u16("procedure_interval"),
                              u16("procedure_count")};
  return l;
}

const tesk::Layout& csSubeventResultsLayout() {
  static const tesk::Layout l{u16("event"),
                              u16("conn_handle"),
                              u8("config_id"),
                              u16("start_acl_connection_event"),
                              u16("procedure_counter"),
                              i16("frequency_compensation"),
                              i8("reference_power_level"),
                              u8("procedure_done_status"),
                              u8("subevent_done_status"),
                              u8("abort_reason"),
                              u8("num_antenna_path"),
                              u8("num_steps_reported"),
                              u16("data_len"),
                              counted_hex("data", "data_len")};
  return l;
}

const tesk::Layout& csSubeventResultsContinueLayout() {
  static const tesk::Layout l{u16("event"),
                              u16("conn_handle"),
                              u8("config_id"),
                              u8("procedure_done_status"),
                              u8("subevent_done_status"),
                              u8("abort_reason"),
                              u8("num_antenna_path"),
                              u8("num_steps_reported"),
                              u16("data_len"),
                              counted_hex("data", "data_len")};
  return l;
}

const tesk::Layout& csDistanceResultsLayout() {
  static const tesk::Layout l{u16("event"), u32("distance"), u32("quality"), u32("confidence")};
  return l;
}

// The board's ranging application reports its per-path estimates in camelCase from numMpc on.
const tesk::Layout& csDistanceExtendedResultsLayout() {
  static const tesk::Layout l{u16("event"),
                              u8("status"),
                              u32("distance"),
                              u32("quality"),
                              u32("confidence"),
                              u16("numMpc"),
                              u32_array("distanceMusic", 4),
                              u32_array("distanceNN", 4),
                              u16_array("numMpcPaths", 4),
                              u32_array("qualityPaths", 4),
                              u32_array("confidencePaths", 4),
                              bytes("modeZeroStepsInit", 480),
                              bytes("modeZeroStepsRef", 288),
                              bytes("permutationIndexLocal", 75),
                              bytes("stepsDataLocal", 1200),
                              bytes("permutationIndexRemote", 75),
                              bytes("stepsDataRemote", 1200)};
  return l;
}

const tesk::Layout* csEventLayout(uint16_t event_type) {
  switch (static_cast<CsEventType>(event_type)) {
    case CsEventType::NWP_CS_READ_REMOTE_CAPS: return &csReadRemoteCapsLayout();
    case CsEventType::NWP_CS_CONFIG_COMPLETE: return &csConfigCompleteLayout();
    case CsEventType::NWP_CS_READ_REMOTE_FAE_TABLE: return &csReadRemoteFaeTableLayout();
    case CsEventType::NWP_CS_SECURITY_ENABLE_COMPLETE: return &csSecurityEnableCompleteLayout();
    case CsEventType::NWP_CS_PROCEDURE_ENABLE_COMPLETE: return &csProcedureEnableCompleteLayout();
    case CsEventType::NWP_CS_SUBEVENT_RESULTS: return &csSubeventResultsLayout();
    case CsEventType::NWP_CS_SUBEVENT_RESULTS_CONTINUE: return &csSubeventResultsContinueLayout();
    case CsEventType::NWP_CS_APP_DISTANCE_RESULTS: return &csDistanceResultsLayout();
    case CsEventType::NWP_CS_APP_DISTANCE_EXTENDED_RESULTS: return &csDistanceExtendedResultsLayout();
  }
  return nullptr;
}

}  // namespace ble_device::wire

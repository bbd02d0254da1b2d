#include "ble_device/wire/cm_wire.hpp"

namespace ble_device::wire {

using namespace tesk::fields;

const tesk::EnumTable& cmCommandsTable() {
  static const tesk::EnumTable t("CmCommands", {
      {"CM_CMD_START_SERVING", 0}, {"CM_CMD_START_MONITORING", 1}, {"CM_CMD_STOP_MONITORING", 2},
      {"CM_CMD_UPDATE_CONN", 3},
  });
  return t;
}

const tesk::EnumTable& cmEventTypeTable() {
  static const tesk::EnumTable t("CmEventType", {
      {"NWP_CM_SERVING_DATA", 17}, {"NWP_CM_REPORT", 18}, {"NWP_CM_START", 19}, {"NWP_CM_STOP", 20},
      {"NWP_CM_CONN_UPDATE_EVENT", 21},
  });
  return t;
}

const tesk::EnumTable& cmrConnectionRoleTypesTable() {
  static const tesk::EnumTable t("CmrConnectionRoleTypes", {
      {"CM_CONNECTION_ROLE_UNDETERMINED", 0}, {"CM_CONNECTION_ROLE_PERIPHERAL", 1}, {"CM_CONNECTION_ROLE_CENTRAL", 2},
  });
  return t;
}

const tesk::EnumTable& cmConnUpdateTypeTable() {
  static const tesk::EnumTable t("CmConnUpdateType", {
      {"CM_PHY_UPDATE_EVT", 0}, {"CM_CHAN_MAP_UPDATE_EVT", 1}, {"CM_PARAM_UPDATE_EVT", 2},
  });
  return t;
}

const tesk::EnumTable& cmStopReasonTypeTable() {
  static const tesk::EnumTable t("CmStopReasonType", {
      {"CM_SUPERVISION_TIMEOUT", 0}, {"CM_USER_TERM", 1}, {"CM_SYNC_FAILED", 2},
  });
  return t;
}

const tesk::Layout& cmConnHandleCmdLayout() {
  static const tesk::Layout l{u16("conn_handle")};
  return l;
}

const tesk::Layout& cmStartMonitoringCmdLayout() {
  static const tesk::Layout l{u32("time_delta"),       u32("time_delta_err"),    u32("conn_timeout"),
                              u8("max_sync_attempts"), u8("adjustment_events"), u8("conn_role"),
                              u16("data_len"),         counted_bytes("data", "data_len")};
  return l;
}

// update_type takes the member's name or its number, so a received update record goes back as it came.
const tesk::Layout& cmUpdateConnCmdLayout() {
  static const tesk::Layout l{u32("access_addr"), u16("event_counter"), enum8("update_type", cmConnUpdateTypeTable()),
                              u8("data_len"), counted_bytes("data", "data_len")};
  return l;
}

const tesk::Layout& cmServingDataLayout() {
  static const tesk::Layout l{u16("event"), u16("data_len"), counted_bytes("data", "data_len")};
  return l;
}

const tesk::Layout& cmStartLayout() {
  static const tesk::Layout l{u16("event"), u32("access_addr"), u16("connection_handle"), u8("address_type"),
                              bytes("dev_address", 6)};
  return l;
}

const tesk::Layout& cmStopLayout() {
  static const tesk::Layout l{u16("event"),         u32("access_addr"),      u16("connection_handle"),
                              u8("address_type"),   bytes("dev_address", 6), enum8("stop_reason", cmStopReasonTypeTable())};
  return l;
}

const tesk::Layout& cmConnUpdateLayout() {
  static const tesk::Layout l{u16("event"),        u16("connection_handle"),
                              u32("access_addr"),  u16("event_counter"),
                              enum8("update_type", cmConnUpdateTypeTable()), u8("data_len"),
                              counted_bytes("data", "data_len")};
  return l;
}

const tesk::Layout& cmReportLayout() {
  static const tesk::Layout l{u16("event"), u16("connection_handle"), u16("packet_len"), u8("status"),
                              u8("conn_role"), i8("rssi"), u8("channel"), u8("sn"), u8("nesn")};
  return l;
}

}  // namespace ble_device::wire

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

const tesk::Layout& cmReportLayout() {
  static const tesk::Layout l{u16("event"), u16("connection_handle"), u16("packet_len"), u8("status"),
                              u8("conn_role"), i8("rssi"), u8("channel"), u8("sn"), u8("nesn")};
  return l;
}

}  // namespace ble_device::wire

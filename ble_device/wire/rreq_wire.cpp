#include "ble_device/wire/rreq_wire.hpp"

namespace ble_device::wire {

using namespace tesk::fields;

const tesk::EnumTable& rreqCommandsTable() {
  static const tesk::EnumTable t("RREQCommands", {
      {"RREQ_CMD_START", 0}, {"RREQ_CMD_ENABLE", 1}, {"RREQ_CMD_DISABLE", 2}, {"RREQ_CMD_GET_RANGING_DATA", 3},
  });
  return t;
}

const tesk::EnumTable& rreqEnableModesTable() {
  static const tesk::EnumTable t("RREQEnableModes", {{"RREQ_ON_DEMAND", 1}, {"RREQ_REAL_TIME", 2}});
  return t;
}

const tesk::EnumTable& rreqEventTypeTable() {
  static const tesk::EnumTable t("RREQEventType", {{"NWP_RREQ_DATA_READY", 160}, {"NWP_RREQ_STATUS", 161}});
  return t;
}

const tesk::EnumTable& rreqStatusTable() {
  static const tesk::EnumTable t("RREQStatus", {
      {"RREQ_STATUS_TIMEOUT", 0}, {"RREQ_STATUS_ABORTED_SUCCESSFULLY", 1},
      {"RREQ_STATUS_ABORTED_UNSUCCESSFULLY", 2}, {"RREQ_STATUS_SERVER_BUSY", 3},
      {"RREQ_STATUS_PROCEDURE_NOT_COMPLETED", 4}, {"RREQ_STATUS_NO_RECORDS", 5},
      {"RREQ_STATUS_DATA_INVALID", 6}, {"RREQ_STATUS_DATA_OVERWRITTEN", 7},
  });
  return t;
}

const tesk::Layout& rreqEnableCmdLayout() {
  static const tesk::Layout l{u16("conn_handle"), u8("enable_mode")};
  return l;
}

const tesk::Layout& rreqDisableCmdLayout() {
  static const tesk::Layout l{u16("conn_handle")};
  return l;
}

const tesk::Layout& rreqGetRangingDataCmdLayout() {
  static const tesk::Layout l{u16("conn_handle"), u16("ranging_counter")};
  return l;
}

const tesk::Layout& rreqDataReadyLayout() {
  static const tesk::Layout l{u16("event"), u16("conn_handle"), u16("ranging_counter")};
  return l;
}

const tesk::Layout& rreqStatusLayout() {
  static const tesk::Layout l{u16("event"), u16("conn_handle"), enum8("status", rreqStatusTable()), u8("statusDataLen"),
                              counted_bytes("statusData", "statusDataLen")};
  return l;
}

}  // namespace ble_device::wire

#include "ble_device/wire/handover_wire.hpp"

namespace ble_device::wire {

using namespace tesk::fields;

const tesk::EnumTable& handoverCommandsTable() {
  static const tesk::EnumTable t("HandoverCommands", {
      {"HANDOVER_CMD_START_SN", 0}, {"HANDOVER_CMD_START_CN", 1}, {"HANDOVER_CMD_CLOSE_SN", 2},
  });
  return t;
}

const tesk::EnumTable& handoverEventTypeTable() {
  static const tesk::EnumTable t("HandoverEventType", {{"NWP_HANDOVER_SN_DATA", 11}, {"NWP_HANDOVER_CN_STATUS", 16}});
  return t;
}

const tesk::Layout& handoverStartSnCmdLayout() {
  static const tesk::Layout l{u16("conn_handle"), u16("min_gatt_handle"), u16("max_gatt_handle"), u8("handover_sn_mode")};
  return l;
}

const tesk::Layout& handoverStartCnCmdLayout() {
  static const tesk::Layout l{u32("offset"), u32("max_err_time"), u32("max_num_conn_events"), u32("tx_burst_ratio"),
                              rest_bytes("data")};
  return l;
}

const tesk::Layout& handoverCloseSnCmdLayout() {
  static const tesk::Layout l{u16("conn_handle"), u32("status")};
  return l;
}

const tesk::Layout& handoverSnDataLayout() {
  static const tesk::Layout l{u16("event"), u16("connection_handle"), u32("status"), u32("data_len"),
                              counted_bytes("data", "data_len")};
  return l;
}

const tesk::Layout& handoverCnStatusLayout() {
  static const tesk::Layout l{u16("event"), u16("connection_handle"), u32("status")};
  return l;
}

}  // namespace ble_device::wire

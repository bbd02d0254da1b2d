#include "ble_device/wire/connection_wire.hpp"

namespace ble_device::wire {

using namespace tesk::fields;

const tesk::EnumTable& connectionCommandsTable() {
  static const tesk::EnumTable t("ConnectionCommands", {
      {"CONNECTION_CMD_REGISTER_CONN_EVENT", 0}, {"CONNECTION_CMD_UNREGISTER_CONN_EVENT", 1},
      {"CONNECTION_CMD_SET_PHY", 2}, {"CONNECTION_CMD_TERMINATE_LINK", 3},
  });
  return t;
}

const tesk::EnumTable& connectionEventTypeTable() {
  static const tesk::EnumTable t("ConnectionEventType", {
      {"NWP_LINK_ESTABLISHED_EVENT", 6}, {"NWP_LINK_TERMINATED_EVENT", 7}, {"NWP_LINK_PARAM_UPDATE_REQ_EVENT", 8},
      {"NWP_LINK_PARAM_UPDATE_EVENT", 9}, {"NWP_CONN_NOTI_CONN_EVENT", 10}, {"NWP_CONN_DEVICE_ADDRESS", 32},
  });
  return t;
}

const tesk::EnumTable& connectionRoleTypeTable() {
  static const tesk::EnumTable t("ConnectionRoleType", {{"PERIPHERAL_ROLE", 4}, {"CENTRAL_ROLE", 8}});
  return t;
}

const tesk::EnumTable& connectionEventStatusTable() {
  static const tesk::EnumTable t("ConnectionEventStatus", {
      {"CONNECTION_EVENT_STATUS_SUCCESS", 0}, {"CONNECTION_EVENT_STATUS_CRC_ERR", 1},
      {"CONNECTION_EVENT_STATUS_MISSED", 2},
  });
  return t;
}

const tesk::EnumTable& connectionPhyTable() {
  static const tesk::EnumTable t("ConnectionPhy", {
      {"CONNECTION_PHY_NONE", 0}, {"CONNECTION_PHY_1M", 1}, {"CONNECTION_PHY_2M", 2}, {"CONNECTION_PHY_CODED", 4},
  });
  return t;
}

const tesk::EnumTable& connectionEventTaskTypeTable() {
  static const tesk::EnumTable t("ConnectionEventTaskType", {
      {"CONNECTION_EVENT_TASK_TYPE_ADV", 1}, {"CONNECTION_EVENT_TASK_TYPE_INIT", 4},
      {"CONNECTION_EVENT_TASK_TYPE_PERIPHERAL", 64}, {"CONNECTION_EVENT_TASK_TYPE_SCAN", 2},
      {"CONNECTION_EVENT_TASK_TYPE_CENTRAL", 128}, {"CONNECTION_EVENT_TASK_TYPE_NONE", 65535},
  });
  return t;
}

const tesk::EnumTable& connectionEventNotifyTypeTable() {
  static const tesk::EnumTable t("ConnectionEventNotifyType", {
      {"CONNECTION_EVENT_INVALID", 0}, {"CONNECTION_EVENT_ESTABLISHED", 1}, {"CONNECTION_EVENT_PHY_UPDATE", 2},
      {"CONNECTION_EVENT_ALL", 255},
  });
  return t;
}

const tesk::EnumTable& connectionPhyOptsTable() {
  static const tesk::EnumTable t("ConnectionPhyOpts", {
      {"CONNECTION_PHY_OPT_NONE", 0}, {"CONNECTION_PHY_OPT_S2", 1}, {"CONNECTION_PHY_OPT_S8", 2},
  });
  return t;
}

const tesk::EnumTable& connectionPhysPreferenceTable() {
  static const tesk::EnumTable t("ConnectionPhysPreference", {
      {"CONNECTION_USE_TX_RX_PHY_PARAM", 0}, {"CONNECTION_ANY_TX_USE_RX_PHY_PARAM", 1},
      {"CONNECTION_USE_TX_ANY_RX_PHY_PARAM", 2}, {"CONNECTION_ANY_TX_ANY_RX_PHY_PARAM", 3},
  });
  return t;
}

const tesk::Layout& registerConnEventCmdLayout() {
  static const tesk::Layout l{u16("connection_handle"), u8("event_type"), u8("report_frequency")};
  return l;
}

// phy_opts takes two bytes on the wire although its values fit one.
const tesk::Layout& setPhyCmdLayout() {
  static const tesk::Layout l{u16("connection_handle"), u16("phy_opts"), u8("all_phys"), u8("tx_phy"), u8("rx_phy")};
  return l;
}

const tesk::Layout& terminateLinkCmdLayout() {
  static const tesk::Layout l{u16("connection_handle")};
  return l;
}

const tesk::Layout& linkEstablishedLayout() {
  static const tesk::Layout l{u16("event"), u8("status"), u8("opcode"), u8("address_type"), bytes("dev_address", 6),
                              u16("connection_handle"), u8("connection_role"), u16("connection_interval"),
                              u16("connection_latency"), u16("connection_timeout"), u8("clock_accuracy")};
  return l;
}

const tesk::Layout& linkTerminatedLayout() {
  static const tesk::Layout l{u16("event"), u8("status"), u8("opcode"), u16("connection_handle"), u8("reason")};
  return l;
}

const tesk::Layout& connEventReportLayout() {
  static const tesk::Layout l{u16("event"),
                              enum8("status", connectionEventStatusTable()),
                              u16("connection_handle"),
                              u8("channel"),
                              enum8("phy", connectionPhyTable()),
                              i8("last_rssi"),
                              u16("packets"),
                              u16("errors"),
                              enum16("next_task_type", connectionEventTaskTypeTable()),
                              u32("next_task_time"),
                              u16("event_counter"),
                              u32("time_stamp"),
                              enum8("event_type", connectionEventNotifyTypeTable())};
  return l;
}

}  // namespace ble_device::wire

#include "ble_device/wire/central_wire.hpp"

namespace ble_device::wire {

using namespace tesk::fields;

const tesk::EnumTable& centralCommandsTable() {
  static const tesk::EnumTable t("CentralCommands",
                                 {{"CENTRAL_CMD_SCAN_START", 0}, {"CENTRAL_CMD_SCAN_STOP", 1}, {"CENTRAL_CMD_CONNECT", 2}});
  return t;
}

const tesk::EnumTable& centralEventTypeTable() {
  static const tesk::EnumTable t("CentralEventType",
                                 {{"NWP_SCAN_ENABLED", 3}, {"NWP_SCAN_DISABLED", 4}, {"NWP_ADV_REPORT", 5}});
  return t;
}

const tesk::Layout& scanStartCmdLayout() {
  static const tesk::Layout l{u16("scan_period"), u16("scan_duration"), u8("max_num_report")};
  return l;
}

const tesk::Layout& connectCmdLayout() {
  static const tesk::Layout l{u8("address_type"), bytes("address", 6), u8("phy"), u16("timeout")};
  return l;
}

const tesk::Layout& scanDisabledLayout() {
  static const tesk::Layout l{u16("event"), u8("reason"), u8("numReport"),
                              counted_records("reports", "numReport", tesk::Layout{u8("address_type"), bytes("bd_address", 6)})};
  return l;
}

const tesk::Layout& advReportLayout() {
  static const tesk::Layout l{u16("event"), u8("address_type"), bytes("address", 6), u16("data_len"),
                              counted_bytes("data", "data_len")};
  return l;
}

}  // namespace ble_device::wire

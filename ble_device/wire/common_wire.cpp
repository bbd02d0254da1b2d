#include "ble_device/wire/common_wire.hpp"

namespace ble_device::wire {

using namespace tesk::fields;

const tesk::EnumTable& commonCommandsTable() {
  static const tesk::EnumTable t("CommonCommands", {{"COMMON_CMD_GET_DEV_ADDR", 0}, {"COMMON_CMD_RESET_DEVICE", 1}});
  return t;
}

const tesk::EnumTable& commonEventTypeTable() {
  static const tesk::EnumTable t("CommonEventType", {
      {"NWP_COMMON_DEVICE_ADDRESS", 32}, {"NWP_COMMON_COMMAND_STATUS_EVENT", 33},
      {"NWP_COMMON_HCI_COMPLETE_EVENT", 34}, {"NWP_COMMON_HCI_LE_EVENT", 35},
  });
  return t;
}

const tesk::Layout& commonDeviceAddressLayout() {
  static const tesk::Layout l{u16("event"), u8("address_mode"), address("id_address"), address("rp_address")};
  return l;
}

const tesk::Layout& commonCommandStatusLayout() {
  static const tesk::Layout l{u16("event"), u8("cmd_status"), u8("num_hci_cmd_pkt"), u16("cmd_opcode")};
  return l;
}

const tesk::Layout& commonHciCompleteLayout() {
  static const tesk::Layout l{u16("event"), u16("ble_event_code"), u16("data_len"), counted_bytes("data", "data_len")};
  return l;
}

// The LE event's code is one byte, unlike the complete event's two.
const tesk::Layout& commonHciLeLayout() {
  static const tesk::Layout l{u16("event"), u8("ble_event_code"), u16("data_len"), counted_bytes("data", "data_len")};
  return l;
}

}  // namespace ble_device::wire

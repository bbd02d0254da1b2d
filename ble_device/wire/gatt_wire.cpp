#include "ble_device/wire/gatt_wire.hpp"

namespace ble_device::wire {

using namespace tesk::fields;

const tesk::EnumTable& gattCommandsTable() {
  static const tesk::EnumTable t("GATTCommands", {{"GATT_CMD_MTU_EXCHANGE", 0}});
  return t;
}

const tesk::EnumTable& gattEventTypeTable() {
  static const tesk::EnumTable t("GATTEventType", {{"NWP_GATT_MTU_UPDATED_EVENT", 36}});
  return t;
}

const tesk::Layout& mtuExchangeCmdLayout() {
  static const tesk::Layout l{u16("conn_handle"), u16("mtu_size")};
  return l;
}

const tesk::Layout& mtuUpdatedLayout() {
  static const tesk::Layout l{u16("event"), u16("connection_handle"), u16("new_conn_mtu")};
  return l;
}

}  // namespace ble_device::wire

#include "ble_device/wire/ca_server_wire.hpp"

namespace ble_device::wire {

using namespace tesk::fields;

const tesk::EnumTable& caServerCommandsTable() {
  static const tesk::EnumTable t("CaServerCommands", {{"CA_SERVER_CMD_SEND_INDICATION", 0}});
  return t;
}

const tesk::EnumTable& caServerEventTypeTable() {
  static const tesk::EnumTable t("CaServerEventType", {
      {"NWP_CA_SERVER_CCC_UPDATE", 128}, {"NWP_CA_SERVER_INDICATION_CNF", 129},
      {"NWP_CA_SERVER_LONG_WRITE_DONE", 130},
  });
  return t;
}

const tesk::Layout& sendIndicationCmdLayout() {
  static const tesk::Layout l{u16("conn_handle")};
  return l;
}

const tesk::Layout& cccUpdateLayout() {
  static const tesk::Layout l{u16("event"), u16("connection_handle"), u16("ccc_value")};
  return l;
}

const tesk::Layout& indicationCnfLayout() {
  static const tesk::Layout l{u16("event"), u16("connection_handle"), u8("status")};
  return l;
}

const tesk::Layout& longWriteDoneLayout() {
  static const tesk::Layout l{u16("event"), u16("connection_handle"), u16("data_len"), counted_bytes("data", "data_len")};
  return l;
}

}  // namespace ble_device::wire

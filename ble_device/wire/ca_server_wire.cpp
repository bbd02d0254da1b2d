#include "ble_device/wire/ca_server_wire.hpp"

namespace ble_device::wire {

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

}  // namespace ble_device::wire

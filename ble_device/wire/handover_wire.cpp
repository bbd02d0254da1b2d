#include "ble_device/wire/handover_wire.hpp"

namespace ble_device::wire {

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

}  // namespace ble_device::wire

#include "ble_device/wire/peripheral_wire.hpp"

namespace ble_device::wire {

using namespace tesk::fields;

const tesk::EnumTable& peripheralCommandsTable() {
  static const tesk::EnumTable t("PeripheralCommands", {{"PERI_CMD_ADVERTISE_START", 0}, {"PERI_CMD_ADVERTISE_STOP", 1}});
  return t;
}

const tesk::EnumTable& peripheralEventTypeTable() {
  static const tesk::EnumTable t("PeripheralEventType",
                                 {{"NWP_ADV_START_AFTER_ENABLE", 1}, {"NWP_ADV_END_AFTER_DISABLE", 2}});
  return t;
}

const tesk::EnumTable& advOptionsTable() {
  static const tesk::EnumTable t("AdvOptions", {
      {"GAP_ADV_ENABLE_OPTIONS_USE_MAX", 0}, {"GAP_ADV_ENABLE_OPTIONS_USE_DURATION", 1},
      {"GAP_ADV_ENABLE_OPTIONS_USE_MAX_EVENTS", 2},
  });
  return t;
}

const tesk::Layout& advertiseStartCmdLayout() {
  static const tesk::Layout l{u16("duration_or_max_events"), u8("enable_options"), u8("adv_handle")};
  return l;
}

const tesk::Layout& advertiseStopCmdLayout() {
  static const tesk::Layout l{u8("adv_handle")};
  return l;
}

}  // namespace ble_device::wire

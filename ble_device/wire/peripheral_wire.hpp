#pragma once
// Peripheral feature (APP_SPECIFIER_PERIPHERAL): advertising start and stop.
#include <cstdint>

#include "tesk/layout.hpp"

namespace ble_device::wire {

enum class PeripheralCommands : uint8_t {
  PERI_CMD_ADVERTISE_START = 0,
  PERI_CMD_ADVERTISE_STOP = 1,
};

enum class PeripheralEventType : uint16_t {
  NWP_ADV_START_AFTER_ENABLE = 1,
  NWP_ADV_END_AFTER_DISABLE = 2,
};

enum class AdvOptions : uint8_t {
  GAP_ADV_ENABLE_OPTIONS_USE_MAX = 0,
  GAP_ADV_ENABLE_OPTIONS_USE_DURATION = 1,
  GAP_ADV_ENABLE_OPTIONS_USE_MAX_EVENTS = 2,
};

const tesk::EnumTable& peripheralCommandsTable();
const tesk::EnumTable& peripheralEventTypeTable();
const tesk::EnumTable& advOptionsTable();

// Command payloads. The start payload puts duration_or_max_events first and adv_handle last.
const tesk::Layout& advertiseStartCmdLayout();
const tesk::Layout& advertiseStopCmdLayout();

// The advertising events have no layout: their data (the advertising handle) is kept as text.

}  // namespace ble_device::wire

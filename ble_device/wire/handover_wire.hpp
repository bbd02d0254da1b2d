#pragma once
// Handover feature (APP_SPECIFIER_HANDOVER): command and event numbers. The start and status
// layouts come with the handover feature itself.
#include <cstdint>

#include "tesk/enum_table.hpp"

namespace ble_device::wire {

enum class HandoverCommands : uint8_t {
  HANDOVER_CMD_START_SN = 0,
  HANDOVER_CMD_START_CN = 1,
  HANDOVER_CMD_CLOSE_SN = 2,
};

enum class HandoverEventType : uint16_t {
  NWP_HANDOVER_SN_DATA = 11,
  NWP_HANDOVER_CN_STATUS = 16,
};

const tesk::EnumTable& handoverCommandsTable();
const tesk::EnumTable& handoverEventTypeTable();

}  // namespace ble_device::wire

#pragma once
// Handover feature (APP_SPECIFIER_HANDOVER): command and event numbers, the command payloads and
// the event layouts.
#include <cstdint>

#include "tesk/layout.hpp"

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

// Command payloads. The candidate's state block has no length field: it runs to the end of the
// payload, so the payload is 16 bytes plus the block.
const tesk::Layout& handoverStartSnCmdLayout();
const tesk::Layout& handoverStartCnCmdLayout();
const tesk::Layout& handoverCloseSnCmdLayout();

// Event layouts; each starts with the 16-bit event type. The serving node's data_len is 32 bits.
const tesk::Layout& handoverSnDataLayout();
const tesk::Layout& handoverCnStatusLayout();

}  // namespace ble_device::wire

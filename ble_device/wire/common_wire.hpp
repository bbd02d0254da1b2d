#pragma once
// Common feature (APP_SPECIFIER_COMMON): the board's own address and its reset.
#include <cstdint>

#include "tesk/layout.hpp"

namespace ble_device::wire {

enum class CommonCommands : uint8_t {
  COMMON_CMD_GET_DEV_ADDR = 0,
  COMMON_CMD_RESET_DEVICE = 1,
};

// 32 is shared with ConnectionEventType::NWP_CONN_DEVICE_ADDRESS; the receiver's order decides.
enum class CommonEventType : uint16_t {
  NWP_COMMON_DEVICE_ADDRESS = 32,
  NWP_COMMON_COMMAND_STATUS_EVENT = 33,
  NWP_COMMON_HCI_COMPLETE_EVENT = 34,
  NWP_COMMON_HCI_LE_EVENT = 35,
};

const tesk::EnumTable& commonCommandsTable();
const tesk::EnumTable& commonEventTypeTable();

// Event layouts; each starts with the 16-bit event type.
const tesk::Layout& commonDeviceAddressLayout();
const tesk::Layout& commonCommandStatusLayout();
const tesk::Layout& commonHciCompleteLayout();
const tesk::Layout& commonHciLeLayout();

}  // namespace ble_device::wire

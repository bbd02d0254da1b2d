#pragma once
// Car-access server feature (APP_SPECIFIER_CA_SERVER): command and event numbers.
#include <cstdint>

#include "tesk/layout.hpp"

namespace ble_device::wire {

enum class CaServerCommands : uint8_t { CA_SERVER_CMD_SEND_INDICATION = 0 };

enum class CaServerEventType : uint16_t {
  NWP_CA_SERVER_CCC_UPDATE = 128,
  NWP_CA_SERVER_INDICATION_CNF = 129,
  NWP_CA_SERVER_LONG_WRITE_DONE = 130,
};

const tesk::EnumTable& caServerCommandsTable();
const tesk::EnumTable& caServerEventTypeTable();

const tesk::Layout& sendIndicationCmdLayout();

// Event layouts; each starts with the 16-bit event type.
const tesk::Layout& cccUpdateLayout();
const tesk::Layout& indicationCnfLayout();
const tesk::Layout& longWriteDoneLayout();

}  // namespace ble_device::wire

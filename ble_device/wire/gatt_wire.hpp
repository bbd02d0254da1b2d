#pragma once
// GATT feature (APP_SPECIFIER_GATT): the MTU exchange.
#include <cstdint>

#include "tesk/layout.hpp"

namespace ble_device::wire {

enum class GATTCommands : uint8_t { GATT_CMD_MTU_EXCHANGE = 0 };
enum class GATTEventType : uint16_t { NWP_GATT_MTU_UPDATED_EVENT = 36 };

const tesk::EnumTable& gattCommandsTable();
const tesk::EnumTable& gattEventTypeTable();

const tesk::Layout& mtuExchangeCmdLayout();
const tesk::Layout& mtuUpdatedLayout();

}  // namespace ble_device::wire

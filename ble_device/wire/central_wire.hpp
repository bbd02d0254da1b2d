#pragma once
// Central feature (APP_SPECIFIER_CENTRAL): scanning and initiating connections. Addresses in
// reports and in the connect command stay in wire order, so a reported address connects as is.
#include <cstdint>

#include "tesk/layout.hpp"

namespace ble_device::wire {

enum class CentralCommands : uint8_t {
  CENTRAL_CMD_SCAN_START = 0,
  CENTRAL_CMD_SCAN_STOP = 1,
  CENTRAL_CMD_CONNECT = 2,
};

enum class CentralEventType : uint16_t {
  NWP_SCAN_ENABLED = 3,
  NWP_SCAN_DISABLED = 4,
  NWP_ADV_REPORT = 5,
};

const tesk::EnumTable& centralCommandsTable();
const tesk::EnumTable& centralEventTypeTable();

const tesk::Layout& scanStartCmdLayout();
const tesk::Layout& connectCmdLayout();

// NWP_SCAN_DISABLED: reason, numReport, then numReport records {address_type, bd_address}.
const tesk::Layout& scanDisabledLayout();
const tesk::Layout& advReportLayout();

}  // namespace ble_device::wire

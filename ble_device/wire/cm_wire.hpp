#pragma once
// Connection monitor feature (APP_SPECIFIER_CM): command and event numbers and the per-packet
// report. The serving-data, start, stop and update layouts come with the monitor feature itself.
#include <cstdint>

#include "tesk/layout.hpp"

namespace ble_device::wire {

enum class CmCommands : uint8_t {
  CM_CMD_START_SERVING = 0,
  CM_CMD_START_MONITORING = 1,
  CM_CMD_STOP_MONITORING = 2,
  CM_CMD_UPDATE_CONN = 3,
};

enum class CmEventType : uint16_t {
  NWP_CM_SERVING_DATA = 17,
  NWP_CM_REPORT = 18,
  NWP_CM_START = 19,
  NWP_CM_STOP = 20,
  NWP_CM_CONN_UPDATE_EVENT = 21,
};

enum class CmrConnectionRoleTypes : uint8_t {
  CM_CONNECTION_ROLE_UNDETERMINED = 0,
  CM_CONNECTION_ROLE_PERIPHERAL = 1,
  CM_CONNECTION_ROLE_CENTRAL = 2,
};

const tesk::EnumTable& cmCommandsTable();
const tesk::EnumTable& cmEventTypeTable();
const tesk::EnumTable& cmrConnectionRoleTypesTable();

// NWP_CM_REPORT, 12 bytes; conn_role stays a number.
const tesk::Layout& cmReportLayout();

}  // namespace ble_device::wire

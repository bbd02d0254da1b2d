#pragma once
// Connection monitor feature (APP_SPECIFIER_CM): command and event numbers, value sets, the
// command payloads and the event layouts.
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

enum class CmConnUpdateType : uint8_t {
  CM_PHY_UPDATE_EVT = 0,
  CM_CHAN_MAP_UPDATE_EVT = 1,
  CM_PARAM_UPDATE_EVT = 2,
};

enum class CmStopReasonType : uint8_t {
  CM_SUPERVISION_TIMEOUT = 0,
  CM_USER_TERM = 1,
  CM_SYNC_FAILED = 2,
};

const tesk::EnumTable& cmCommandsTable();
const tesk::EnumTable& cmEventTypeTable();
const tesk::EnumTable& cmrConnectionRoleTypesTable();
const tesk::EnumTable& cmConnUpdateTypeTable();
const tesk::EnumTable& cmStopReasonTypeTable();

// Command payloads. CM_CMD_START_SERVING and CM_CMD_STOP_MONITORING carry only the handle.
// data_len is 16 bits wide in the start command and 8 bits in the update; each counts the data
// that follows it.
const tesk::Layout& cmConnHandleCmdLayout();
const tesk::Layout& cmStartMonitoringCmdLayout();
const tesk::Layout& cmUpdateConnCmdLayout();

// Event layouts; each starts with the 16-bit event type. conn_role, address_type and the
// addresses stay numbers; update_type and stop_reason read as their value sets.
const tesk::Layout& cmServingDataLayout();
// NWP_CM_REPORT, 12 bytes; rssi is signed.
const tesk::Layout& cmReportLayout();
// NWP_CM_START puts the access address before the handle; the update event puts it after.
const tesk::Layout& cmStartLayout();
const tesk::Layout& cmStopLayout();
const tesk::Layout& cmConnUpdateLayout();

}  // namespace ble_device::wire

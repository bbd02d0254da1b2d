#pragma once
// Connection feature (APP_SPECIFIER_CONNECTION): links, connection-event reports, PHY, terminate.
#include <cstdint>

#include "tesk/layout.hpp"

namespace ble_device::wire {

enum class ConnectionCommands : uint8_t {
  CONNECTION_CMD_REGISTER_CONN_EVENT = 0,
  CONNECTION_CMD_UNREGISTER_CONN_EVENT = 1,
  CONNECTION_CMD_SET_PHY = 2,
  CONNECTION_CMD_TERMINATE_LINK = 3,
};

enum class ConnectionEventType : uint16_t {
  NWP_LINK_ESTABLISHED_EVENT = 6,
  NWP_LINK_TERMINATED_EVENT = 7,
  NWP_LINK_PARAM_UPDATE_REQ_EVENT = 8,
  NWP_LINK_PARAM_UPDATE_EVENT = 9,
  NWP_CONN_NOTI_CONN_EVENT = 10,
  NWP_CONN_DEVICE_ADDRESS = 32,
};

enum class ConnectionRoleType : uint8_t { PERIPHERAL_ROLE = 4, CENTRAL_ROLE = 8 };

enum class ConnectionEventStatus : uint8_t {
  CONNECTION_EVENT_STATUS_SUCCESS = 0,
  CONNECTION_EVENT_STATUS_CRC_ERR = 1,
  CONNECTION_EVENT_STATUS_MISSED = 2,
};

enum class ConnectionPhy : uint8_t {
  CONNECTION_PHY_NONE = 0,
  CONNECTION_PHY_1M = 1,
  CONNECTION_PHY_2M = 2,
  CONNECTION_PHY_CODED = 4,
};

enum class ConnectionEventTaskType : uint16_t {
  CONNECTION_EVENT_TASK_TYPE_ADV = 1,
  CONNECTION_EVENT_TASK_TYPE_INIT = 4,
  CONNECTION_EVENT_TASK_TYPE_PERIPHERAL = 64,
  CONNECTION_EVENT_TASK_TYPE_SCAN = 2,
  CONNECTION_EVENT_TASK_TYPE_CENTRAL = 128,
  CONNECTION_EVENT_TASK_TYPE_NONE = 65535,
};

enum class ConnectionEventNotifyType : uint8_t {
  CONNECTION_EVENT_INVALID = 0,
  CONNECTION_EVENT_ESTABLISHED = 1,
  CONNECTION_EVENT_PHY_UPDATE = 2,
  CONNECTION_EVENT_ALL = 255,
};

enum class ConnectionPhyOpts : uint8_t {
  CONNECTION_PHY_OPT_NONE = 0,
  CONNECTION_PHY_OPT_S2 = 1,
  CONNECTION_PHY_OPT_S8 = 2,
};

enum class ConnectionPhysPreference : uint8_t {
  CONNECTION_USE_TX_RX_PHY_PARAM = 0,
  CONNECTION_ANY_TX_USE_RX_PHY_PARAM = 1,
  CONNECTION_USE_TX_ANY_RX_PHY_PARAM = 2,
  CONNECTION_ANY_TX_ANY_RX_PHY_PARAM = 3,
};

// The handle that registers for the reports of every connection.
inline constexpr uint16_t kAllConnections = 0xFFFD;

const tesk::EnumTable& connectionCommandsTable();
const tesk::EnumTable& connectionEventTypeTable();
const tesk::EnumTable& connectionRoleTypeTable();
const tesk::EnumTable& connectionEventStatusTable();
const tesk::EnumTable& connectionPhyTable();
const tesk::EnumTable& connectionEventTaskTypeTable();
const tesk::EnumTable& connectionEventNotifyTypeTable();
const tesk::EnumTable& connectionPhyOptsTable();
const tesk::EnumTable& connectionPhysPreferenceTable();

// Command payloads.
const tesk::Layout& registerConnEventCmdLayout();
const tesk::Layout& setPhyCmdLayout();
const tesk::Layout& terminateLinkCmdLayout();

// Event layouts; each starts with the 16-bit event type. The report's "event_type" is its
// ConnectionEventNotifyType, not the NWP event type.
const tesk::Layout& linkEstablishedLayout();
const tesk::Layout& linkTerminatedLayout();
const tesk::Layout& connEventReportLayout();

}  // namespace ble_device::wire

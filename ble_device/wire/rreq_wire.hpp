#pragma once
// Ranging requester feature (APP_SPECIFIER_RREQ): command and event numbers and the value sets of
// its enable command and status event.
#include <cstdint>

#include "tesk/layout.hpp"

namespace ble_device::wire {

enum class RREQCommands : uint8_t {
  RREQ_CMD_START = 0,
  RREQ_CMD_ENABLE = 1,
  RREQ_CMD_DISABLE = 2,
  RREQ_CMD_GET_RANGING_DATA = 3,
};

enum class RREQEnableModes : uint8_t { RREQ_ON_DEMAND = 1, RREQ_REAL_TIME = 2 };

enum class RREQEventType : uint16_t { NWP_RREQ_DATA_READY = 160, NWP_RREQ_STATUS = 161 };

enum class RREQStatus : uint8_t {
  RREQ_STATUS_TIMEOUT = 0,
  RREQ_STATUS_ABORTED_SUCCESSFULLY = 1,
  RREQ_STATUS_ABORTED_UNSUCCESSFULLY = 2,
  RREQ_STATUS_SERVER_BUSY = 3,
  RREQ_STATUS_PROCEDURE_NOT_COMPLETED = 4,
  RREQ_STATUS_NO_RECORDS = 5,
  RREQ_STATUS_DATA_INVALID = 6,
  RREQ_STATUS_DATA_OVERWRITTEN = 7,
};

const tesk::EnumTable& rreqCommandsTable();
const tesk::EnumTable& rreqEnableModesTable();
const tesk::EnumTable& rreqEventTypeTable();
const tesk::EnumTable& rreqStatusTable();

// Command payloads; RREQ_CMD_START has none.
const tesk::Layout& rreqEnableCmdLayout();
const tesk::Layout& rreqDisableCmdLayout();
const tesk::Layout& rreqGetRangingDataCmdLayout();

// Event layouts; each starts with the 16-bit event type.
const tesk::Layout& rreqDataReadyLayout();
const tesk::Layout& rreqStatusLayout();

}  // namespace ble_device::wire

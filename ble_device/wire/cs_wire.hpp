#pragma once
// Channel Sounding feature (APP_SPECIFIER_CS): command and event numbers and the payload layouts
// of its commands and results. Field names follow the board's wire names, including the few that
// differ between a command and the event answering it (channel_map_repetition / ch_m_repetition,
// ch3C_jump / ch3c_jump).
#include <cstddef>
#include <cstdint>

#include "tesk/enum_table.hpp"
#include "tesk/layout.hpp"

namespace ble_device::wire {

enum class CsCommands : uint8_t {
  CS_CMD_READ_LOCAL_CAP = 0,
  CS_CMD_READ_REMOTE_CAP = 1,
  CS_CMD_CREATE_CONFIG = 2,
  CS_CMD_SECURITY_ENABLE = 3,
  CS_CMD_SET_DEFAULT_SETTINGS = 4,
  CS_CMD_READ_FAE_TABLE = 5,
  CS_CMD_WRITE_FAE_TABLE = 6,
  CS_CMD_REMOVE_CONFIG = 7,
  CS_CMD_SET_CHNL_CLASS = 8,
  CS_CMD_SET_PROCEDURE_PARAMS = 9,
  CS_CMD_PROCEDURE_ENABLE = 10,
  CS_CMD_SET_DEFAULT_ANT = 11,
};

enum class CsEventType : uint16_t {
  NWP_CS_READ_REMOTE_CAPS = 64,
  NWP_CS_CONFIG_COMPLETE = 65,
  NWP_CS_READ_REMOTE_FAE_TABLE = 66,
  NWP_CS_SECURITY_ENABLE_COMPLETE = 67,
  NWP_CS_PROCEDURE_ENABLE_COMPLETE = 68,
  NWP_CS_SUBEVENT_RESULTS = 69,
  NWP_CS_SUBEVENT_RESULTS_CONTINUE = 70,
  NWP_CS_APP_DISTANCE_RESULTS = 96,
  NWP_CS_APP_DISTANCE_EXTENDED_RESULTS = 97,
};

const tesk::EnumTable& csCommandsTable();
const tesk::EnumTable& csEventTypeTable();

inline constexpr size_t kCsChannelMapLen = 10;
inline constexpr size_t kCsFaeTableLen = 72;

// Command payloads.
const tesk::Layout& csConnHandleCmdLayout();          // read remote caps, security enable, read FAE table: 2 bytes
const tesk::Layout& csCreateConfigCmdLayout();        // 27 bytes
const tesk::Layout& csSetDefaultSettingsCmdLayout();  // 5 bytes
const tesk::Layout& csWriteFaeTableCmdLayout();       // 74 bytes
const tesk::Layout& csRemoveConfigCmdLayout();        // 3 bytes
const tesk::Layout& csSetChnlClassCmdLayout();        // 10 bytes
const tesk::Layout& csSetProcedureParamsCmdLayout();  // 26 bytes
const tesk::Layout& csProcedureEnableCmdLayout();     // 4 bytes
const tesk::Layout& csSetDefaultAntCmdLayout();       // 1 byte

// Event layouts; each starts with the 16-bit event type.
const tesk::Layout& csReadRemoteCapsLayout();             // 34 bytes
const tesk::Layout& csConfigCompleteLayout();             // 36 bytes
const tesk::Layout& csReadRemoteFaeTableLayout();         // 77 bytes
const tesk::Layout& csSecurityEnableCompleteLayout();     // 5 bytes
const tesk::Layout& csProcedureEnableCompleteLayout();    // 22 bytes; status before conn_handle
const tesk::Layout& csSubeventResultsLayout();            // 19 bytes + data_len bytes of step data as text
const tesk::Layout& csSubeventResultsContinueLayout();    // 12 bytes + data_len bytes of step data as text
const tesk::Layout& csDistanceResultsLayout();            // 14 bytes
const tesk::Layout& csDistanceExtendedResultsLayout();    // 3407 bytes

// The layout of an event type of this feature; nullptr for a value outside CsEventType.
const tesk::Layout* csEventLayout(uint16_t event_type);

}  // namespace ble_device::wire

#pragma once
// Channel Sounding feature (APP_SPECIFIER_CS): command and event numbers. The command and result
// layouts come with the Channel Sounding feature itself.
#include <cstdint>

#include "tesk/enum_table.hpp"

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

}  // namespace ble_device::wire

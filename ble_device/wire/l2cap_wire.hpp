#pragma once
// L2CAP feature (APP_SPECIFIER_L2CAP): PSMs, credit-based channels and their data. Record keys
// keep the firmware's mixed case (connHandle, CID, peerCID); command payloads use conn_handle.
#include <cstdint>

#include "tesk/layout.hpp"

namespace ble_device::wire {

enum class L2CAPCommands : uint8_t {
  L2CAP_CMD_CREATE_PSM = 0,
  L2CAP_CMD_CLOSE_PSM = 1,
  L2CAP_CMD_CONNECT_REQ = 2,
  L2CAP_CMD_DISCONNECT_REQ = 3,
  L2CAP_CMD_SEND_SDU = 4,
};

enum class L2CAPEventType : uint16_t {
  NWP_L2CAP_DATA_RECEIVED = 48,
  NWP_L2CAP_CHANNEL_ESTABLISHED = 49,
  NWP_L2CAP_CHANNEL_TERMINATED = 50,
  NWP_L2CAP_OUT_OF_CREDIT = 51,
};

const tesk::EnumTable& l2capCommandsTable();
const tesk::EnumTable& l2capEventTypeTable();

const tesk::Layout& createPsmCmdLayout();
const tesk::Layout& closePsmCmdLayout();
const tesk::Layout& l2capConnectReqCmdLayout();
const tesk::Layout& sendSduCmdLayout();

const tesk::Layout& l2capDataReceivedLayout();
const tesk::Layout& l2capChannelEstablishedLayout();
const tesk::Layout& l2capChannelTerminatedLayout();
const tesk::Layout& l2capOutOfCreditLayout();

}  // namespace ble_device::wire

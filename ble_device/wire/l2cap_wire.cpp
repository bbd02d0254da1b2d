#include "ble_device/wire/l2cap_wire.hpp"

namespace ble_device::wire {

using namespace tesk::fields;

const tesk::EnumTable& l2capCommandsTable() {
  static const tesk::EnumTable t("L2CAPCommands", {
      {"L2CAP_CMD_CREATE_PSM", 0}, {"L2CAP_CMD_CLOSE_PSM", 1}, {"L2CAP_CMD_CONNECT_REQ", 2},
      {"L2CAP_CMD_DISCONNECT_REQ", 3}, {"L2CAP_CMD_SEND_SDU", 4},
  });
  return t;
}

const tesk::EnumTable& l2capEventTypeTable() {
  static const tesk::EnumTable t("L2CAPEventType", {
      {"NWP_L2CAP_DATA_RECEIVED", 48}, {"NWP_L2CAP_CHANNEL_ESTABLISHED", 49},
      {"NWP_L2CAP_CHANNEL_TERMINATED", 50}, {"NWP_L2CAP_OUT_OF_CREDIT", 51},
  });
  return t;
}

const tesk::Layout& createPsmCmdLayout() {
  static const tesk::Layout l{u16("psm")};
  return l;
}

// Same two bytes as the create command; only the command code differs.
const tesk::Layout& closePsmCmdLayout() {
  static const tesk::Layout l{u16("psm_num")};
  return l;
}

const tesk::Layout& l2capConnectReqCmdLayout() {
  static const tesk::Layout l{u16("conn_handle"), u16("psm"), u16("peer_psm")};
  return l;
}

const tesk::Layout& sendSduCmdLayout() {
  static const tesk::Layout l{u16("conn_handle"), u16("CID"), u16("data_len"), counted_bytes("payload", "data_len")};
  return l;
}

const tesk::Layout& l2capDataReceivedLayout() {
  static const tesk::Layout l{u16("event"), u16("connHandle"), u16("CID"), u16("data_len"), counted_bytes("data", "data_len")};
  return l;
}

const tesk::Layout& l2capChannelEstablishedLayout() {
  static const tesk::Layout l{u16("event"), u16("result"), u16("CID"), u16("psm"), u16("mtu"), u16("mps"),
                              u16("credits"), u16("peerCID"), u16("peerMtu"), u16("peerMps"), u16("peerCredits"),
                              u16("peerCreditThreshold")};
  return l;
}

const tesk::Layout& l2capChannelTerminatedLayout() {
  static const tesk::Layout l{u16("event"), u16("CID"), u16("peerCID"), u16("reason")};
  return l;
}

const tesk::Layout& l2capOutOfCreditLayout() {
  static const tesk::Layout l{u16("event"), u16("CID"), u16("peerCID"), u16("credits")};
  return l;
}

}  // namespace ble_device::wire

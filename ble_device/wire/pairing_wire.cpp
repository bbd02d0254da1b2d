#include "ble_device/wire/pairing_wire.hpp"

namespace ble_device::wire {

const tesk::EnumTable& pairingCommandsTable() {
  static const tesk::EnumTable t("PairingCommands", {
      {"PAIRING_CMD_GET_MAX_NUM_CHAR_CFG", 0}, {"PAIRING_CMD_READ_BOND", 1}, {"PAIRING_CMD_WRITE_BOND", 2},
      {"PAIRING_CMD_SET_OOB_ENABLE", 3}, {"PAIRING_CMD_SET_REMOTE_OOB_DATA", 4},
      {"PAIRING_CMD_GET_LOCAL_OOB_DATA", 5},
  });
  return t;
}

const tesk::EnumTable& pairingEventTypeTable() {
  static const tesk::EnumTable t("PairingEventType", {
      {"NWP_PAIRING_STATE_STARTED", 12}, {"NWP_PAIRING_STATE_COMPLETE", 13}, {"NWP_PAIRING_STATE_ENCRYPTED", 14},
      {"NWP_PAIRING_STATE_BOND_SAVED", 15}, {"NWP_PAIRING_MAX_NUM_CHAR_CFG", 144}, {"NWP_PAIRING_READ_BOND", 145},
      {"NWP_PAIRING_WRITE_BOND", 146}, {"NWP_PAIRING_GET_LOCAL_OOB_DATA", 147},
  });
  return t;
}

const tesk::EnumTable& bondReadTypesTable() {
  static const tesk::EnumTable t("BondReadTypes", {{"READ_BOND_BY_ADDRESS", 0}, {"READ_BOND_BY_INDEX", 1}});
  return t;
}

const tesk::EnumTable& bondAddressTypesTable() {
  static const tesk::EnumTable t("BondAddressTypes", {
      {"BOND_PEER_ADDRESS_PUBLIC_OR_PUBLIC_ID", 0}, {"BOND_PEER_ADDRESS_RANDOM_OR_RANDOM_ID", 1},
  });
  return t;
}

}  // namespace ble_device::wire

#pragma once
// Pairing feature (APP_SPECIFIER_PAIRING): command and event numbers and the bond value sets. The
// bond layouts depend on the board's char-cfg count and come with the pairing feature itself.
#include <cstdint>

#include "tesk/enum_table.hpp"

namespace ble_device::wire {

enum class PairingCommands : uint8_t {
  PAIRING_CMD_GET_MAX_NUM_CHAR_CFG = 0,
  PAIRING_CMD_READ_BOND = 1,
  PAIRING_CMD_WRITE_BOND = 2,
  PAIRING_CMD_SET_OOB_ENABLE = 3,
  PAIRING_CMD_SET_REMOTE_OOB_DATA = 4,
  PAIRING_CMD_GET_LOCAL_OOB_DATA = 5,
};

enum class PairingEventType : uint16_t {
  NWP_PAIRING_STATE_STARTED = 12,
  NWP_PAIRING_STATE_COMPLETE = 13,
  NWP_PAIRING_STATE_ENCRYPTED = 14,
  NWP_PAIRING_STATE_BOND_SAVED = 15,
  NWP_PAIRING_MAX_NUM_CHAR_CFG = 144,
  NWP_PAIRING_READ_BOND = 145,
  NWP_PAIRING_WRITE_BOND = 146,
  NWP_PAIRING_GET_LOCAL_OOB_DATA = 147,
};

enum class BondReadTypes : uint8_t { READ_BOND_BY_ADDRESS = 0, READ_BOND_BY_INDEX = 1 };

enum class BondAddressTypes : uint8_t {
  BOND_PEER_ADDRESS_PUBLIC_OR_PUBLIC_ID = 0,
  BOND_PEER_ADDRESS_RANDOM_OR_RANDOM_ID = 1,
};

const tesk::EnumTable& pairingCommandsTable();
const tesk::EnumTable& pairingEventTypeTable();
const tesk::EnumTable& bondReadTypesTable();
const tesk::EnumTable& bondAddressTypesTable();

}  // namespace ble_device::wire

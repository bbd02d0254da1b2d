#pragma once
// Pairing feature (APP_SPECIFIER_PAIRING): command and event numbers, the bond value sets and the
// payload layouts. A bond record is 98 bytes plus three per characteristic configuration, so its
// layouts are made for the board's count n (max_num_char_cfg) at hand.
#include <cstddef>
#include <cstdint>

#include "tesk/layout.hpp"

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

inline constexpr size_t kBondFixedSize = 98;
inline constexpr size_t kBytesPerCharCfg = 3;
inline constexpr size_t kOobValueSize = 16;
constexpr size_t bond_record_size(size_t n) { return kBondFixedSize + kBytesPerCharCfg * n; }

// The bond record for n characteristic configurations: the write-bond payload.
const tesk::Layout& bondRecordLayout(size_t n);
// The read-bond event: the event type, then the bond record for n.
const tesk::Layout& readBondEventLayout(size_t n);

// Command payloads.
const tesk::Layout& readBondCmdLayout();
const tesk::Layout& setOobEnableCmdLayout();
const tesk::Layout& setRemoteOobDataCmdLayout();
const tesk::Layout& getLocalOobDataCmdLayout();

// Event layouts; each starts with the 16-bit event type. The state layout serves the complete,
// encrypted and bond-saved events.
const tesk::Layout& pairingStateLayout();
const tesk::Layout& maxNumCharCfgLayout();
const tesk::Layout& localOobDataLayout();

}  // namespace ble_device::wire

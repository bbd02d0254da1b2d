#include "ble_device/wire/pairing_wire.hpp"

#include <map>
#include <mutex>

namespace ble_device::wire {

using namespace tesk::fields;

namespace {

std::vector<tesk::Field> bond_fields(size_t n) {
  return {bytes("peer_address", 6),  enum8("peer_address_type", bondAddressTypesTable()),
          u8("state_flags"),         bytes("local_ltk", 16),
          u16("local_div"),          bytes("local_rand", 8),
          u8("local_key_size"),      bytes("peer_ltk", 16),
          u16("peer_div"),           bytes("peer_rand", 8),
          u8("peer_key_size"),       bytes("irk", 16),
          bytes("srk", 16),          u32("sign_count"),
          bytes("char_cfg", kBytesPerCharCfg * n)};
}

// One layout per count, made on first use; n is a byte on the wire, so there are at most 256.
// Entries of a std::map never move, so the references handed out stay valid.
const tesk::Layout& cached(std::map<size_t, tesk::Layout>& cache, size_t n, bool with_event) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto it = cache.find(n);
  if (it == cache.end()) {
    auto fields = bond_fields(n);
    if (with_event) fields.insert(fields.begin(), u16("event"));
    it = cache.emplace(n, tesk::Layout(std::move(fields))).first;
  }
  return it->second;
}

}  // namespace

const tesk::Layout& bondRecordLayout(size_t n) {
  static std::map<size_t, tesk::Layout> cache;
  return cached(cache, n, false);
}

const tesk::Layout& readBondEventLayout(size_t n) {
  static std::map<size_t, tesk::Layout> cache;
  return cached(cache, n, true);
}

const tesk::Layout& readBondCmdLayout() {
  static const tesk::Layout l{u8("mode"), bytes("peer_address", 6), u8("peer_address_type")};
  return l;
}

const tesk::Layout& setOobEnableCmdLayout() {
  static const tesk::Layout l{u16("conn_handle"), u8("oob_enable")};
  return l;
}

const tesk::Layout& setRemoteOobDataCmdLayout() {
  static const tesk::Layout l{u16("conn_handle"), bytes("oob_confirm", kOobValueSize), bytes("oob_random", kOobValueSize)};
  return l;
}

const tesk::Layout& getLocalOobDataCmdLayout() {
  static const tesk::Layout l{u16("conn_handle")};
  return l;
}

const tesk::Layout& pairingStateLayout() {
  static const tesk::Layout l{u16("event"), u16("connection_handle"), u8("state"), u8("status")};
  return l;
}

const tesk::Layout& maxNumCharCfgLayout() {
  static const tesk::Layout l{u16("event"), u8("max_num_char_cfg")};
  return l;
}

const tesk::Layout& localOobDataLayout() {
  static const tesk::Layout l{u16("event"), u16("connection_handle"), bytes("oob_confirm", kOobValueSize),
                              bytes("oob_random", kOobValueSize)};
  return l;
}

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

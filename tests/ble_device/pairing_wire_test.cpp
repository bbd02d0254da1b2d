// The pairing, car-access server and ranging requester layouts both ways (bytes → record →
// bytes) and the bond record's size for each characteristic-configuration count.
#include <gtest/gtest.h>

#include "ble_device/wire/ca_server_wire.hpp"
#include "ble_device/wire/pairing_wire.hpp"
#include "ble_device/wire/rreq_wire.hpp"
#include "tests/ble_device/layout_cases.hpp"
#include "tests/support/codec_support.hpp"

namespace wire = ble_device::wire;
using codec_test::hx;
using korvane::ordered_json;

namespace {

// Pairs byte strings with the JSON records they stand for and checks the layouts against them,
// without a device or simulator. Event entries begin with the two-byte event code, low byte first
// (90 00 is 144), while command entries hold the bare payload. The bond record is tested apart
// from the table because its layout is a function of the configuration count.
const korvane::test::LayoutCase kPairingCases[] = {
    {"read bond command", wire::readBondCmdLayout(), "01 11 22 33 44 55 66 01",
     R"({"mode":1,"peer_address":[17,34,51,68,85,102],"peer_address_type":1})"},
    {"set OOB enable", wire::setOobEnableCmdLayout(), "01 00 01", R"({"conn_handle":1,"oob_enable":1})"},
    {"set remote OOB data", wire::setRemoteOobDataCmdLayout(),
     "01 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F",
     R"({"conn_handle":1,"oob_confirm":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"oob_random":[16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31]})"},
    {"get local OOB data", wire::getLocalOobDataCmdLayout(), "02 00", R"({"conn_handle":2})"},
    {"pairing state", wire::pairingStateLayout(), "0E 00 01 00 02 00",
     R"({"event":14,"connection_handle":1,"state":2,"status":0})"},
    {"char-cfg count", wire::maxNumCharCfgLayout(), "90 00 04", R"({"event":144,"max_num_char_cfg":4})"},
    {"local OOB data", wire::localOobDataLayout(),
     "93 00 03 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F",
     R"({"event":147,"connection_handle":3,"oob_confirm":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"oob_random":[16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31]})"},
    {"send indication", wire::sendIndicationCmdLayout(), "05 00", R"({"conn_handle":5})"},
    {"CCC update", wire::cccUpdateLayout(), "80 00 01 00 02 00", R"({"event":128,"connection_handle":1,"ccc_value":2})"},
    {"indication confirmation", wire::indicationCnfLayout(), "81 00 01 00 00",
     R"({"event":129,"connection_handle":1,"status":0})"},
    {"long write done", wire::longWriteDoneLayout(), "82 00 01 00 03 00 0A 0B 0C",
     R"({"event":130,"connection_handle":1,"data_len":3,"data":[10,11,12]})"},
    {"ranging requester enable", wire::rreqEnableCmdLayout(), "01 00 02", R"({"conn_handle":1,"enable_mode":2})"},
    {"ranging requester disable", wire::rreqDisableCmdLayout(), "01 00", R"({"conn_handle":1})"},
    {"get ranging data", wire::rreqGetRangingDataCmdLayout(), "01 00 03 02", R"({"conn_handle":1,"ranging_counter":515})"},
    {"data ready", wire::rreqDataReadyLayout(), "A0 00 01 00 07 00", R"({"event":160,"conn_handle":1,"ranging_counter":7})"},
    {"status, no data", wire::rreqStatusLayout(), "A1 00 01 00 05 00",
     R"({"event":161,"conn_handle":1,"status":"RREQ_STATUS_NO_RECORDS","statusDataLen":0,"statusData":[]})"},
    {"status outside the enumeration", wire::rreqStatusLayout(), "A1 00 01 00 09 01 AA",
     R"({"event":161,"conn_handle":1,"status":9,"statusDataLen":1,"statusData":[170]})"},
};

}  // namespace

TEST(PairingLayouts, DecodeToTheirRecordsAndEncodeBackToTheSameBytes) {
  for (const auto& c : kPairingCases) korvane::test::expect_round_trip(c);
}

TEST(PairingLayouts, BondRecordSizeFollowsTheCount) {
  // Covers no configurations, one, the simulated board's four, and 255, the most that the one-byte
  // count of the char-cfg event can announce: 98 + 3 * 255 = 863 bytes.
  for (size_t n : {0u, 1u, 4u, 255u}) {
    EXPECT_EQ(wire::bondRecordLayout(n).fixed_size(), 98 + 3 * n) << n;
    // The event puts its two-byte code in front of the same record.
    EXPECT_EQ(wire::readBondEventLayout(n).fixed_size(), 100 + 3 * n) << n;
    // Compares addresses, not contents: a second call must return the same object.
    EXPECT_EQ(&wire::bondRecordLayout(n), &wire::bondRecordLayout(n)) << "made once per count";
  }
  EXPECT_EQ(wire::readBondEventLayout(4).fixed_size(), 112u) << "the read-bond event with n = 4";
  tesk::Bytes bond(110);
  // Each byte holds its own offset, so a decoded value tells where it was read from.
  for (size_t i = 0; i < bond.size(); ++i) bond[i] = uint8_t(i);
  // Offset 6 is the address type. It would otherwise hold 6, and the check below expects a
  // member's name.
  bond[6] = 0;  // a member of BondAddressTypes
  auto decoded = wire::bondRecordLayout(4).decode(bond);
  ASSERT_TRUE(decoded.ok()) << decoded.why;
  EXPECT_EQ(decoded.record["peer_address_type"], "BOND_PEER_ADDRESS_PUBLIC_OR_PUBLIC_ID");
  // local_div follows the address (6), type, flags and local LTK (16), so it starts at offset 24;
  // low byte first this gives 24 + 25 * 256 = 6424.
  EXPECT_EQ(decoded.record["local_div"], 24 | (25 << 8));
  EXPECT_EQ(decoded.record["char_cfg"].size(), 12u);
  EXPECT_EQ(wire::bondRecordLayout(4).encode(decoded.record), bond);
  // Five configurations need 98 + 15 = 113 bytes and the buffer has 110.
  EXPECT_FALSE(wire::bondRecordLayout(5).decode(bond).ok()) << "too short for five configurations";
}

// Every payload and event layout of the common, peripheral, central, connection, GATT and L2CAP
// features, both ways: bytes → record → bytes, and the record as callers see it.
#include <gtest/gtest.h>

#include "ble_device/wire/central_wire.hpp"
#include "ble_device/wire/common_wire.hpp"
#include "ble_device/wire/connection_wire.hpp"
#include "ble_device/wire/gatt_wire.hpp"
#include "ble_device/wire/l2cap_wire.hpp"
#include "ble_device/wire/peripheral_wire.hpp"
#include "tests/ble_device/layout_cases.hpp"
#include "tests/support/codec_support.hpp"

namespace wire = ble_device::wire;
using codec_test::hx;
using korvane::ordered_json;

namespace {

// Checks payload and event layouts as pure data, with no device or simulator. Each table entry
// gives a name, a layout, the bytes and the JSON record, and one loop runs them in both
// directions. Two further tests cover refusals: encoding throws for values that do not fit, while
// decoding short input returns a result that is not ok. The device address event shows its
// addresses as text in reverse byte order, whereas the other addresses here are arrays in wire
// order.
const korvane::test::LayoutCase kFeatureCases[] = {
    {"device address, id address reversed", wire::commonDeviceAddressLayout(), "20 00 00 01 02 03 04 05 06 11 12 13 14 15 16",
     R"({"event":32,"address_mode":0,"id_address":"06:05:04:03:02:01","rp_address":"16:15:14:13:12:11"})"},
    {"command status", wire::commonCommandStatusLayout(), "21 00 01 01 02 07",
     R"({"event":33,"cmd_status":1,"num_hci_cmd_pkt":1,"cmd_opcode":1794})"},
    {"HCI complete event, two-byte code", wire::commonHciCompleteLayout(), "22 00 0E 00 02 00 AA BB",
     R"({"event":34,"ble_event_code":14,"data_len":2,"data":[170,187]})"},
    {"HCI LE event, one-byte code", wire::commonHciLeLayout(), "23 00 3E 02 00 AA BB",
     R"({"event":35,"ble_event_code":62,"data_len":2,"data":[170,187]})"},
    {"advertise start, duration first and handle last", wire::advertiseStartCmdLayout(), "2C 01 01 02",
     R"({"duration_or_max_events":300,"enable_options":1,"adv_handle":2})"},
    {"advertise stop", wire::advertiseStopCmdLayout(), "05", R"({"adv_handle":5})"},
    {"scan start", wire::scanStartCmdLayout(), "00 00 64 00 0A", R"({"scan_period":0,"scan_duration":100,"max_num_report":10})"},
    {"connect, address in the order given", wire::connectCmdLayout(), "00 11 22 33 44 55 66 01 00 00",
     R"({"address_type":0,"address":[17,34,51,68,85,102],"phy":1,"timeout":0})"},
    {"scan disabled with two reports", wire::scanDisabledLayout(), "04 00 00 02 00 11 22 33 44 55 66 01 AA BB CC DD EE FF",
     R"({"event":4,"reason":0,"numReport":2,"reports":[{"address_type":0,"bd_address":[17,34,51,68,85,102]},{"address_type":1,"bd_address":[170,187,204,221,238,255]}]})"},
    {"scan disabled without reports", wire::scanDisabledLayout(), "04 00 00 00", R"({"event":4,"reason":0,"numReport":0,"reports":[]})"},
    {"advertising report, address in wire order", wire::advReportLayout(), "05 00 00 11 22 33 44 55 66 03 00 02 01 06",
     R"({"event":5,"address_type":0,"address":[17,34,51,68,85,102],"data_len":3,"data":[2,1,6]})"},
    {"register connection events", wire::registerConnEventCmdLayout(), "FD FF FF 0A",
     R"({"connection_handle":65533,"event_type":255,"report_frequency":10})"},
    {"set PHY, phy_opts two bytes", wire::setPhyCmdLayout(), "00 00 00 00 00 02 02",
     R"({"connection_handle":0,"phy_opts":0,"all_phys":0,"tx_phy":2,"rx_phy":2})"},
    {"terminate link", wire::terminateLinkCmdLayout(), "01 00", R"({"connection_handle":1})"},
    {"link established, role left a number", wire::linkEstablishedLayout(),
     "06 00 00 00 00 11 22 33 44 55 66 00 00 08 28 00 00 00 F4 01 00",
     R"({"event":6,"status":0,"opcode":0,"address_type":0,"dev_address":[17,34,51,68,85,102],"connection_handle":0,"connection_role":8,"connection_interval":40,"connection_latency":0,"connection_timeout":500,"clock_accuracy":0})"},
    {"link terminated", wire::linkTerminatedLayout(), "07 00 00 00 01 00 13",
     R"({"event":7,"status":0,"opcode":0,"connection_handle":1,"reason":19})"},
    {"connection event report, members as names, rssi signed", wire::connEventReportLayout(),
     "0A 00 00 00 00 05 02 C4 0A 00 00 00 80 00 10 27 00 00 14 00 40 42 0F 00 FF",
     R"({"event":10,"status":"CONNECTION_EVENT_STATUS_SUCCESS","connection_handle":0,"channel":5,"phy":"CONNECTION_PHY_2M","last_rssi":-60,"packets":10,"errors":0,"next_task_type":"CONNECTION_EVENT_TASK_TYPE_CENTRAL","next_task_time":10000,"event_counter":20,"time_stamp":1000000,"event_type":"CONNECTION_EVENT_ALL"})"},
    {"connection event report, non-members as numbers", wire::connEventReportLayout(),
     "0A 00 07 01 00 05 03 D8 0A 00 01 00 FF FF 10 27 00 00 14 00 40 42 0F 00 02",
     R"({"event":10,"status":7,"connection_handle":1,"channel":5,"phy":3,"last_rssi":-40,"packets":10,"errors":1,"next_task_type":"CONNECTION_EVENT_TASK_TYPE_NONE","next_task_time":10000,"event_counter":20,"time_stamp":1000000,"event_type":"CONNECTION_EVENT_PHY_UPDATE"})"},
    {"MTU exchange", wire::mtuExchangeCmdLayout(), "00 00 FF 00", R"({"conn_handle":0,"mtu_size":255})"},
    {"MTU updated", wire::mtuUpdatedLayout(), "24 00 00 00 F7 00", R"({"event":36,"connection_handle":0,"new_conn_mtu":247})"},
    {"open PSM", wire::createPsmCmdLayout(), "05 00", R"({"psm":5})"},
    {"close PSM, same two bytes", wire::closePsmCmdLayout(), "05 00", R"({"psm_num":5})"},
    {"L2CAP connect request", wire::l2capConnectReqCmdLayout(), "00 00 25 00 27 00", R"({"conn_handle":0,"psm":37,"peer_psm":39})"},
    {"send data", wire::sendSduCmdLayout(), "00 00 40 00 03 00 01 02 03", R"({"conn_handle":0,"CID":64,"data_len":3,"payload":[1,2,3]})"},
    {"send data without data", wire::sendSduCmdLayout(), "00 00 40 00 00 00", R"({"conn_handle":0,"CID":64,"data_len":0,"payload":[]})"},
    {"L2CAP data received", wire::l2capDataReceivedLayout(), "30 00 00 00 40 00 02 00 AA BB",
     R"({"event":48,"connHandle":0,"CID":64,"data_len":2,"data":[170,187]})"},
    {"L2CAP channel established", wire::l2capChannelEstablishedLayout(),
     "31 00 00 00 40 00 25 00 FB 00 F7 00 0A 00 41 00 FB 00 F7 00 0A 00 01 00",
     R"({"event":49,"result":0,"CID":64,"psm":37,"mtu":251,"mps":247,"credits":10,"peerCID":65,"peerMtu":251,"peerMps":247,"peerCredits":10,"peerCreditThreshold":1})"},
    {"L2CAP channel terminated", wire::l2capChannelTerminatedLayout(), "32 00 40 00 41 00 13 00",
     R"({"event":50,"CID":64,"peerCID":65,"reason":19})"},
    {"L2CAP out of credit", wire::l2capOutOfCreditLayout(), "33 00 40 00 41 00 00 00",
     R"({"event":51,"CID":64,"peerCID":65,"credits":0})"},
};

}  // namespace

// Works in both directions because a decode error alone could be hidden by a matching encode
// error. Numbers are low byte first: a duration of 2C 01 is 300, and opcode 02 07 is 0x0702, or
// 1794. The signal strength is signed, so C4 reads as -60. Values that belong to an enumeration
// appear as names and others stay numbers, and both forms must encode back to the same bytes.
TEST(FeatureLayouts, DecodeToTheirRecordsAndEncodeBackToTheSameBytes) {
  for (const auto& c : kFeatureCases) korvane::test::expect_round_trip(c);
}

// Encoding must fail as a whole instead of cutting a value down to its field, since a truncated
// number would still make a well-formed payload with another meaning.
TEST(FeatureLayouts, RefuseValuesThatDoNotFit) {
  // `values` is JSON text, parsed when the case runs, and `what` labels a failure.
  struct Bad {
    const char* what;
    // A reference, so the table uses the layout object itself and not a copy.
    const tesk::Layout& layout;
    const char* values;
  };
  // Each entry breaks one rule. 256 and 65536 are one above the largest one-byte and two-byte
  // values, and -1 has no unsigned form. The address has five of its six bytes. The data_len of 2
  // disagrees with a payload of one byte, which shows that a given length is checked against the
  // data and not silently corrected. The last entry leaves out mtu_size, so a missing field is
  // refused rather than filled with zero.
  const Bad cases[] = {
      {"advertising handle above a byte", wire::advertiseStartCmdLayout(),
       R"({"duration_or_max_events":0,"enable_options":0,"adv_handle":256})"},
      {"negative scan period", wire::scanStartCmdLayout(), R"({"scan_period":-1,"scan_duration":100,"max_num_report":10})"},
      {"five-byte connect address", wire::connectCmdLayout(), R"({"address_type":0,"address":[1,2,3,4,5],"phy":1,"timeout":0})"},
      {"phy_opts above two bytes", wire::setPhyCmdLayout(),
       R"({"connection_handle":0,"phy_opts":65536,"all_phys":0,"tx_phy":2,"rx_phy":2})"},
      {"data_len not matching the data", wire::sendSduCmdLayout(), R"({"conn_handle":0,"CID":64,"data_len":2,"payload":[1]})"},
      {"missing field", wire::mtuExchangeCmdLayout(), R"({"conn_handle":0})"},
  };
  // Only tesk::BuildError passes. A typing mistake in the JSON text would throw a parse error of
  // another type and fail the case instead of looking like a refusal.
  for (const auto& c : cases) EXPECT_THROW(c.layout.encode(ordered_json::parse(c.values)), tesk::BuildError) << c.what;
}

// Three ways for input to end early: soon after the start, in the middle of the fixed fields, and
// inside data whose length is announced. None may yield a partly filled record.
TEST(FeatureLayouts, ShortEventsDoNotDecode) {
  // Four of 21 bytes: the event code, status and opcode are present, but the address type and what
  // follows it are not.
  EXPECT_FALSE(wire::linkEstablishedLayout().decode(hx("06 00 00 00")).ok());
  // Stops after the PHY, at byte 7 of 25, just before the signal strength.
  EXPECT_FALSE(wire::connEventReportLayout().decode(hx("0A 00 00 00 00 05 02")).ok());
  // The fixed fields are complete here, but data_len announces five bytes and one follows, so the
  // length has to be compared with what is left.
  EXPECT_FALSE(wire::l2capDataReceivedLayout().decode(hx("30 00 00 00 40 00 05 00 01")).ok());
}

// The pieces of discovery that need no board: which ports are Halden ports, role names, the
// event-name table, the answer record and the log file names.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ble_device/wire/event_types.hpp"
#include "korvane/korvane_restapi.hpp"
#include "rtls/rtls_subsystem.hpp"

namespace {

using korvane::DeviceInfo;
using korvane::ordered_json;

// A port passes either by the full UART description, whatever the device is called, or by a device
// name of the right family together with the word Halden in the description. The refused rows
// break one half at a time: /dev/ttyUSB0 has the word but not the name, /dev/ttyACM2 has the name
// but not the word.
TEST(DiscoveryPorts, OnlyHaldenPortsAreCandidates) {
  struct Case {
    tesk::PortInfo port;
    bool candidate;
  };
  const std::vector<Case> cases = {
      {{"COM5", "Halden Class Application/User UART (COM5)", "L1100"}, true},
      {{"/dev/pts/4", "Halden Class Application/User UART", "SIM1"}, true},
      {{"COM6", "halden class application/user uart", "L1100"}, false},      // the general rule keeps its case
      {{"COM7", "Halden Class Auxiliary Data Port", "L1100"}, false},
      {{"/dev/ttyACM0", "HALDEN XDS110", "L1100"}, true},                      // Linux naming: any case
      {{"/dev/ttyACM1", "halden probe", "L1100"}, true},
      {{"/dev/ttyUSB0", "Halden probe", "L1100"}, false},
      {{"/dev/ttyACM2", "CP2102 USB to UART", "0001"}, false},
      {{"/dev/cu.usbmodemL11001", "Halden XDS110", "L1100"}, true},           // macOS naming: any case
      {{"/dev/tty.usbmodemL11001", "Halden XDS110", "L1100"}, false},
      {{"/dev/cu.usbmodem1", "Some probe", "L1100"}, false},
  };
  // The two booleans alone would not tell which row failed, so the port and its description are
  // added to the message.
  for (const auto& c : cases) EXPECT_EQ(korvane::is_halden_port(c.port), c.candidate) << c.port.device << " " << c.port.description;
}

// Repeats are recognised by the port name, not by the serial number: /dev/ttyACM1 and /dev/ttyACM2
// share "A" and both must stay.
TEST(DiscoveryPorts, CandidatesKeepEnumerationOrderOncePerPort) {
  const std::string desc = "Halden Class Application/User UART";
  // Six ports go in and four come out: /dev/ttyS0 is dropped for its description, and the second
  // /dev/ttyACM3 as a repeat of the first.
  const auto candidates = korvane::candidates_of({{"/dev/ttyACM3", desc, "B"},
                                                  {"/dev/ttyS0", "ttyS0", ""},
                                                  {"/dev/ttyACM1", desc, "A"},
                                                  {"/dev/ttyACM3", desc, "B"},
                                                  {"/dev/ttyACM2", desc, "A"},
                                                  {"/dev/pts/9", desc, ""}});
  std::vector<std::string> ports;
  for (const auto& c : candidates) ports.push_back(c.port);
  // The result is not sorted: /dev/ttyACM3 stays ahead of /dev/ttyACM1 because it was enumerated
  // first. The indexes 1 and 3 below are positions in this list, /dev/ttyACM1 and /dev/pts/9.
  EXPECT_EQ(ports, (std::vector<std::string>{"/dev/ttyACM3", "/dev/ttyACM1", "/dev/ttyACM2", "/dev/pts/9"}));
  EXPECT_EQ(candidates[1].serial_number, "A");
  EXPECT_EQ(candidates[3].serial_number, std::nullopt) << "an empty serial number is no serial number";
  // The port data given above holds no identifier, so the field must stay empty and not borrow
  // another value such as the serial number.
  for (const auto& c : candidates) EXPECT_EQ(c.identifier, "");
}

// The names follow a pattern with exceptions. RTLS_CAP_ is cut off and the rest gets one leading
// capital, so RTLS_CAP_CL_AOA becomes Cl_aoa; a plain RTLS_ prefix stays, as in Rtls_passive; CM,
// CS and GATT stay in capitals.
TEST(DiscoveryRoles, EveryCapabilityHasItsRoleName) {
  // The rows must stand in the order of the flag members, since the loop below pairs them by
  // index.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CM", "CM"},
      {"AOA_TX", "Aoa_tx"},
      {"AOA_RX", "Aoa_rx"},
      {"RESERVED1", "Reserved1"},
      {"RTLS_CAP_CL_AOA", "Cl_aoa"},
      {"RESERVED2", "Reserved2"},
      {"RTLS_RESPONDER", "Rtls_responder"},
      {"RTLS_COORDINATOR", "Rtls_coordinator"},
      {"RTLS_PASSIVE", "Rtls_passive"},
      {"RTLS_CONNECTION_MONITOR", "Rtls_connection_monitor"},
      {"RTLS_CAP_CENTRAL", "Central"},
      {"RTLS_CAP_PERIPHERAL", "Peripheral"},
      {"RTLS_CAP_HANDOVER", "Handover"},
      {"RTLS_CAP_CONNECTION", "Connection"},
      {"RTLS_CAP_PAIRING", "Pairing"},
      {"RTLS_CAP_L2CAPCOC", "L2capcoc"},
      {"RTLS_CAP_CS", "CS"},
      {"RTLS_CAP_GATT", "GATT"},
      {"RTLS_CAP_CA_SERVER", "Ca_server"},
      {"RTLS_CAP_RREQ", "Rreq"},
  };
  const auto& flags = rtls::capabilities().members();
  // This must stop the test on a mismatch, because the loop indexes the flags by the number of
  // rows. A capability added to the enumeration fails here until it gets a row.
  ASSERT_EQ(flags.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(flags[i].name, cases[i].first);
    // One flag's value serves as the whole mask, so exactly one role may come out and the unset
    // flags must add nothing.
    const ordered_json map = rtls::capability_map(static_cast<uint32_t>(flags[i].value));
    EXPECT_EQ(korvane::get_device_role(map), std::vector<std::string>{cases[i].second}) << cases[i].first;
  }
}

TEST(DiscoveryRoles, RoleNamesFollowTheMapOrder) {
  struct Case {
    uint32_t capabilities;
    std::vector<std::string> roles;
  };
  // Each bit matches the row position in the test above, counted from 0: Central is row 10, so 1
  // << 10 = 0x400, and GATT is row 17, so 0x20000. The last mask adds up to 0x32C01, which a
  // failure message prints in decimal as 207873.
  const std::vector<Case> cases = {
      {0, {}},
      {0x400 | 0x800, {"Central", "Peripheral"}},
      // The example board: CM, central, peripheral, connection, CS and GATT.
      {0x1 | 0x400 | 0x800 | 0x2000 | 0x10000 | 0x20000, {"CM", "Central", "Peripheral", "Connection", "CS", "GATT"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(korvane::get_device_role(rtls::capability_map(c.capabilities)), c.roles) << c.capabilities;
  // A map written in another order keeps that order; flags that are not set give nothing.
  EXPECT_EQ(korvane::get_device_role(ordered_json{{"RTLS_CAP_GATT", true}, {"CM", true}, {"RTLS_CAP_CS", false}}),
            (std::vector<std::string>{"GATT", "CM"}));
}

// This order matters beyond the listing: where two enumerations share a value, it fits which name
// the lookup and the event list below expect.
TEST(DiscoveryEvents, TablesAreOrderedByEnumerationName) {
  std::vector<std::string> names;
  for (const auto& [name, table] : ble_device::wire::all_event_type_tables()) {
    names.emplace_back(name);
    // The key and the table's own name are kept separately, so a table filed under another
    // enumeration's name would show here.
    EXPECT_EQ(name, table->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"CaServerEventType", "CentralEventType", "CmEventType", "CommonEventType",
                                             "ConnectionEventType", "CsEventType", "GATTEventType", "HandoverEventType",
                                             "L2CAPEventType", "PairingEventType", "PeripheralEventType",
                                             "RREQEventType"}));
}

// The value 32 has two names. The lookup must give NWP_COMMON_DEVICE_ADDRESS, while the event list
// in the next test has NWP_CONN_DEVICE_ADDRESS for the same code. Values without a member, here 0,
// 22 and 0xFFFF, give an empty string and not an error.
TEST(DiscoveryEvents, EventTypeNameIsTheFirstMemberWithThatValue) {
  const std::vector<std::pair<uint16_t, std::string>> cases = {
      {32, "NWP_COMMON_DEVICE_ADDRESS"}, {18, "NWP_CM_REPORT"},        {1, "NWP_ADV_START_AFTER_ENABLE"},
      {97, "NWP_CS_APP_DISTANCE_EXTENDED_RESULTS"}, {147, "NWP_PAIRING_GET_LOCAL_OOB_DATA"},
      {130, "NWP_CA_SERVER_LONG_WRITE_DONE"},       {161, "NWP_RREQ_STATUS"},
      {16, "NWP_HANDOVER_CN_STATUS"},               {0, ""},
      {22, ""},                                     {0xFFFF, ""},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(ble_device::wire::event_type_name(value), name) << value;
}

// A code that turns up again keeps its first place but takes the later name: "32" stands just
// before "33", among the common events, yet carries NWP_CONN_DEVICE_ADDRESS. The keys are decimal
// text and are not sorted by number.
TEST(DiscoveryEvents, EventListHasEveryCodeOnceInFirstInsertionOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"128", "NWP_CA_SERVER_CCC_UPDATE"},
      {"129", "NWP_CA_SERVER_INDICATION_CNF"},
      {"130", "NWP_CA_SERVER_LONG_WRITE_DONE"},
      {"3", "NWP_SCAN_ENABLED"},
      {"4", "NWP_SCAN_DISABLED"},
      {"5", "NWP_ADV_REPORT"},
      {"17", "NWP_CM_SERVING_DATA"},
      {"18", "NWP_CM_REPORT"},
      {"19", "NWP_CM_START"},
      {"20", "NWP_CM_STOP"},
      {"21", "NWP_CM_CONN_UPDATE_EVENT"},
      {"32", "NWP_CONN_DEVICE_ADDRESS"},
      {"33", "NWP_COMMON_COMMAND_STATUS_EVENT"},
      {"34", "NWP_COMMON_HCI_COMPLETE_EVENT"},
      {"35", "NWP_COMMON_HCI_LE_EVENT"},
      {"6", "NWP_LINK_ESTABLISHED_EVENT"},
      {"7", "NWP_LINK_TERMINATED_EVENT"},
      {"8", "NWP_LINK_PARAM_UPDATE_REQ_EVENT"},
      {"9", "NWP_LINK_PARAM_UPDATE_EVENT"},
      {"10", "NWP_CONN_NOTI_CONN_EVENT"},
      {"64", "NWP_CS_READ_REMOTE_CAPS"},
      {"65", "NWP_CS_CONFIG_COMPLETE"},
      {"66", "NWP_CS_READ_REMOTE_FAE_TABLE"},
      {"67", "NWP_CS_SECURITY_ENABLE_COMPLETE"},
      {"68", "NWP_CS_PROCEDURE_ENABLE_COMPLETE"},
      {"69", "NWP_CS_SUBEVENT_RESULTS"},
      {"70", "NWP_CS_SUBEVENT_RESULTS_CONTINUE"},
      {"96", "NWP_CS_APP_DISTANCE_RESULTS"},
      {"97", "NWP_CS_APP_DISTANCE_EXTENDED_RESULTS"},
      {"36", "NWP_GATT_MTU_UPDATED_EVENT"},
      {"11", "NWP_HANDOVER_SN_DATA"},
      {"16", "NWP_HANDOVER_CN_STATUS"},
      {"48", "NWP_L2CAP_DATA_RECEIVED"},
      {"49", "NWP_L2CAP_CHANNEL_ESTABLISHED"},
      {"50", "NWP_L2CAP_CHANNEL_TERMINATED"},
      {"51", "NWP_L2CAP_OUT_OF_CREDIT"},
      {"12", "NWP_PAIRING_STATE_STARTED"},
      {"13", "NWP_PAIRING_STATE_COMPLETE"},
      {"14", "NWP_PAIRING_STATE_ENCRYPTED"},
      {"15", "NWP_PAIRING_STATE_BOND_SAVED"},
      {"144", "NWP_PAIRING_MAX_NUM_CHAR_CFG"},
      {"145", "NWP_PAIRING_READ_BOND"},
      {"146", "NWP_PAIRING_WRITE_BOND"},
      {"147", "NWP_PAIRING_GET_LOCAL_OOB_DATA"},
      {"1", "NWP_ADV_START_AFTER_ENABLE"},
      {"2", "NWP_ADV_END_AFTER_DISABLE"},
      {"160", "NWP_RREQ_DATA_READY"},
      {"161", "NWP_RREQ_STATUS"},
  };
  // The entries are copied into a list of pairs so that their order is compared as well as their
  // content; ordered_json iterates in insertion order.
  std::vector<std::pair<std::string, std::string>> got;
  const ordered_json table = korvane::events_list();
  for (const auto& [key, value] : table.items()) got.emplace_back(key, value.get<std::string>());
  EXPECT_EQ(got, expected);
}

// The answer is compared as text, which also fixes the key order and the blanks after commas and
// colons. A missing serial number is written as null and no roles as an empty list, so the four
// keys are present in both answers.
TEST(DiscoveryAnswer, DeviceInfoKeysInOrderWithNullForNoSerialNumber) {
  DeviceInfo with{"COM17", "66:55:44:33:22:11", {"CM", "Central"}, "L1100ABC"};
  EXPECT_EQ(korvane::json_text(with.to_dict()),
            R"({"port": "COM17", "identifier": "66:55:44:33:22:11", "capabilities": ["CM", "Central"], "serial_number": "L1100ABC"})");
  DeviceInfo without{"/dev/pts/3", "", {}, std::nullopt};
  EXPECT_EQ(korvane::json_text(without.to_dict()),
            R"({"port": "/dev/pts/3", "identifier": "", "capabilities": [], "serial_number": null})");
}

TEST(DiscoveryAnswer, LogFileNamesCarryTheTimeAndThePortName) {
  // Only the shape of the time can be checked, since its value depends on the clock when the test
  // runs.
  const std::regex time_text(R"(\d{2}_\d{2}_\d{4}_\d{2}_\d{2}_\d{2})");
  EXPECT_TRUE(std::regex_match(korvane::GeneralResource::get_date_time(), time_text));
  // A leading /dev/ is dropped and the remaining slashes and backslashes become underscores, so
  // that a port name cannot add directories to the path. For \\.\COM12 the joining underscore is
  // followed by two for the backslashes, the dot, and one more, which gives ___._COM12.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"COM5", "_COM5.txt"}, {"/dev/ttyACM0", "_ttyACM0.txt"}, {"/dev/pts/12", "_pts_12.txt"}, {"\\\\.\\COM12", "___._COM12.txt"}};
  for (const auto& [port, tail] : cases) {
    const auto file = korvane::GeneralResource::get_log_file("/var/tmp/logs", port);
    EXPECT_EQ(file.parent_path(), "/var/tmp/logs") << port;
    const std::string name = file.filename().string();
    EXPECT_TRUE(name.ends_with(tail)) << name;
    // What precedes the tail must be the time and nothing else. Should the tail be longer than the
    // name, the count wraps to a huge value and substr returns the whole name without throwing.
    EXPECT_TRUE(std::regex_match(name.substr(0, name.size() - tail.size()), time_text)) << name;
  }
}

}  // namespace

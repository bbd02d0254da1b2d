// The one masking rule for key material, in each form a message is logged, under the pairing
// feature's rule as the programs install it.
#include <gtest/gtest.h>

#include "ble_device/wire/key_rule.hpp"
#include "common/key_material.hpp"

using korvane::ordered_json;

namespace {

class KeyMaterial : public ::testing::Test {
 protected:
  void SetUp() override { ble_device::wire::install_key_rule(); }
};

// A payload record of an RTLS NWP message.
struct PayloadCase {
  const char* name;
  const char* payload;
  const char* masked;  // nullptr: it carries no keys and stays as it is
};

const PayloadCase kPayloadCases[] = {
    {"ReadBondEvent", R"({"event_type": 145, "data": "AA:BB"})", R"({"event_type": 145, "data": "**:**"})"},
    {"LocalOobEvent", R"({"event_type": 147, "data": "AA:BB"})", R"({"event_type": 147, "data": "**:**"})"},
    {"EventTypeAsFloat", R"({"event_type": 145.0, "data": "AA:BB"})", R"({"event_type": 145.0, "data": "**:**"})"},
    // A client's asynchronous request is built with the event layout: the specifier and command
    // travel as one little-endian event_type (03 02 is 515), and the data begins with the length.
    {"WriteBondAsyncForm", R"({"event_type": 515, "data": "6E:00:01"})", R"({"event_type": 515, "data": "6E:00:**"})"},
    {"RemoteOobAsyncForm", R"({"event_type": 1027, "data": "22:00:01"})", R"({"event_type": 1027, "data": "22:00:**"})"},
    {"OobEnableAsyncForm", R"({"event_type": 771, "data": "03:00:01"})", nullptr},
    {"OtherEvent", R"({"event_type": 146, "data": "00"})", nullptr},
    {"WriteBondRequest", R"({"appSpecifier": 3, "cmd": 2, "len": 2, "data": [1, 2]})",
     R"({"appSpecifier": 3, "cmd": 2, "len": 2, "data": "**:**"})"},
    {"RemoteOobRequest", R"({"appSpecifier": 3, "cmd": 4, "len": 1, "data": [7]})",
     R"({"appSpecifier": 3, "cmd": 4, "len": 1, "data": "**"})"},
    {"OobEnableRequest", R"({"appSpecifier": 3, "cmd": 3, "len": 1, "data": [7]})", nullptr},
    {"OtherFeatureRequest", R"({"appSpecifier": 2, "cmd": 2, "len": 1, "data": [7]})", nullptr},
    {"RawReadBond", R"({"raw_payload": "91:00:AA:BB"})", R"({"raw_payload": "91:00:**:**"})"},
    {"RawWriteBond", R"({"raw_payload": "03:02:02:00:AA:BB"})", R"({"raw_payload": "03:02:02:00:**:**"})"},
    {"RawLowerCase", R"({"raw_payload": "93:00:aa"})", R"({"raw_payload": "93:00:**"})"},
    {"RawOther", R"({"raw_payload": "90:00:AA"})", nullptr},
    {"RawOnlyThePrefix", R"({"raw_payload": "91:0"})", R"({"raw_payload": "91:0"})"},
    {"DataThatIsNoBytes", R"({"event_type": 145, "data": {"ltk": "AA:BB"}})", R"({"event_type": 145, "data": "**"})"},
    {"AnUnknownMember", R"({"event_type": 145, "data": "AA", "irk": [1, 2]})", R"({"event_type": 145, "data": "**", "irk": "**"})"},
    {"MaskedAlready", R"({"event_type": 515, "data": "6E:00:**"})", R"({"event_type": 515, "data": "6E:00:**"})"},
};

}  // namespace

TEST_F(KeyMaterial, PayloadRecords) {
  for (const auto& c : kPayloadCases) {
    ordered_json message = {{"type", "AsyncReq"}, {"subsystem", "RTLS"}, {"command", "NWP"}, {"payload", ordered_json::parse(c.payload)}};
    const bool keys = korvane::mask_key_message(message);
    EXPECT_EQ(keys, c.masked != nullptr) << c.name;
    EXPECT_EQ(korvane::json_text(message["payload"]), c.masked ? c.masked : c.payload) << c.name;
  }
}

// A decoded record masked by what its frame's bytes say, as the node and device lines do.
TEST_F(KeyMaterial, RecordsByTheirFrameBytes) {
  const uint8_t bond_event[] = {0x91, 0x00, 0xAB, 0xCD};
  const auto shown = korvane::key_payload_prefix(25, 144, bond_event);
  ASSERT_EQ(shown, 2u);
  auto record = ordered_json::parse(R"({"event_type": 145, "data": "AB:CD"})");
  korvane::mask_key_payload(record, *shown);
  EXPECT_EQ(korvane::json_text(record), R"({"event_type": 145, "data": "**:**"})");
  auto request = ordered_json::parse(R"({"appSpecifier": 3, "cmd": 2, "len": 2, "data": [171, 205]})");
  korvane::mask_key_payload(request, 4);
  EXPECT_EQ(korvane::json_text(request), R"({"appSpecifier": 3, "cmd": 2, "len": 2, "data": "**:**"})");
  // A record of no known shape hides everything the shown bytes do not cover.
  auto odd = ordered_json::parse(R"({"len": 2, "rest": "AB"})");
  korvane::mask_key_payload(odd, 2);
  EXPECT_EQ(korvane::json_text(odd), R"({"len": "**", "rest": "**"})");
}

TEST_F(KeyMaterial, JsonTexts) {
  struct Case {
    const char* name;
    const char* text;
    const char* logged;  // nullptr: the text itself
  };
  const Case cases[] = {
      {"BoardEvent",
       R"({"identifier": "66:55:44:33:22:11", "message": {"originator": "Nwp", "type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 145, "data": "01:02"}}, "node_comport": "/dev/pts/3" })",
       R"({"identifier": "66:55:44:33:22:11", "message": {"originator": "Nwp", "type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 145, "data": "**:**"}}, "node_comport": "/dev/pts/3"})"},
      {"ClientRequest",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"appSpecifier": 3, "cmd": 4, "len": 2, "data": [9, 9]}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"appSpecifier": 3, "cmd": 4, "len": 2, "data": "**:**"}}})"},
      {"EscapedName",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"app\u0053pecifier": 3, "cmd": 2, "len": 1, "data": [9]}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"appSpecifier": 3, "cmd": 2, "len": 1, "data": "**"}}})"},
      {"NumberWithExponent",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 5.15e2, "data": "01:00:AA"}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515.0, "data": "01:00:**"}}})"},
      {"SyncResponse",
       R"({"identifier": "X", "message": {"originator": "Nwp", "type": "SyncRsp", "subsystem": "RTLS", "command": "NWP", "payload": {"raw_payload": "93:00:01:02"}}})",
       R"({"identifier": "X", "message": {"originator": "Nwp", "type": "SyncRsp", "subsystem": "RTLS", "command": "NWP", "payload": {"raw_payload": "93:00:**:**"}}})"},
      {"ConnectionMonitorReport",
       R"({"identifier": "X", "message": {"originator": "Nwp", "type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 18, "data": "01:45:01:47"}}})",
       nullptr},
      {"OtherSubsystem",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "UTIL", "command": "NWP", "payload": {"event_type": 145, "data": "01"}}})",
       nullptr},
      {"Control", R"({"control": {"req": "LIST_DEVICES"}})", nullptr},
      {"NotJson", "hello 145 NWP", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(korvane::masked_json_text(c.text), c.logged ? c.logged : c.text) << c.name;
}

// The ways a client can write a key-carrying request that the board stream takes: each is logged
// as the board stream reads it, with the key bytes (AA, BB, CC) masked and the text still JSON.
TEST_F(KeyMaterial, EveryEncodingAClientCanSend) {
  struct Case {
    const char* name;
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {"Plain", R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515, "data": "10:00:AA:BB"}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515, "data": "10:00:**:**"}}})"},
      {"Compact", R"({"identifier":"X","message":{"type":"AsyncReq","subsystem":"RTLS","command":"NWP","payload":{"event_type":515,"data":"10:00:AA:BB"}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515, "data": "10:00:**:**"}}})"},
      {"LinesAndTabs", "{\"identifier\": \"X\",\n\t\"message\": {\"type\": \"SyncReq\", \"subsystem\": \"RTLS\", \"command\": \"NWP\",\r\n \"payload\": {\"appSpecifier\": 3, \"cmd\": 2, \"len\": 2, \"data\": [170, 187]}}}",
       R"({"identifier": "X", "message": {"type": "SyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"appSpecifier": 3, "cmd": 2, "len": 2, "data": "**:**"}}})"},
      {"EscapedKeys", R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"ev\u0065nt_type": 515, "\u0064ata": "10:00:AA:BB"}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515, "data": "10:00:**:**"}}})"},
      {"EscapedNames", R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTL\u0053", "command": "N\u0057P", "payload": {"event_type": 1027, "data": "10:00:AA:BB"}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 1027, "data": "10:00:**:**"}}})"},
      {"EscapedHex", R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515, "data": "10:00:\u0041A:\u0042B"}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515, "data": "10:00:**:**"}}})"},
      {"SubsystemAndCommandAsNumbers", R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": 25, "command": 144, "payload": {"event_type": 515, "data": "10:00:AA:BB"}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": 25, "command": 144, "payload": {"event_type": 515, "data": "10:00:**:**"}}})"},
      {"FloatEventType", R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515.0, "data": "10:00:AA:BB"}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515.0, "data": "10:00:**:**"}}})"},
      {"FloatsWithExponents", R"({"identifier": "X", "message": {"type": "SyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"appSpecifier": 3e0, "cmd": 0.04e2, "len": 2, "data": [170, 187]}}})",
       R"({"identifier": "X", "message": {"type": "SyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"appSpecifier": 3.0, "cmd": 4.0, "len": 2, "data": "**:**"}}})"},
      {"ByteValuesAsFloats", R"({"identifier": "X", "message": {"type": "SyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"appSpecifier": 3, "cmd": 2, "len": 2, "data": [170.0, 1.87e2]}}})",
       R"({"identifier": "X", "message": {"type": "SyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"appSpecifier": 3, "cmd": 2, "len": 2, "data": "**:**"}}})"},
      {"ReorderedKeys", R"({"message": {"payload": {"data": "10:00:AA:BB", "event_type": 515}, "command": "NWP", "subsystem": "RTLS", "type": "AsyncReq"}, "identifier": "X"})",
       R"({"message": {"payload": {"data": "10:00:**:**", "event_type": 515}, "command": "NWP", "subsystem": "RTLS", "type": "AsyncReq"}, "identifier": "X"})"},
      // The last of duplicate keys counts, as for the board stream's reader; the others go.
      {"DuplicateEventType", R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 5, "data": "10:00:AA:BB", "event_type": 515}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515, "data": "10:00:**:**"}}})"},
      {"DuplicateData", R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"data": "10:00:CC", "event_type": 515, "data": "10:00:AA:BB"}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"data": "10:00:**:**", "event_type": 515}}})"},
      {"DuplicateMessage", R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 1027, "data": "10:00:CC"}}, "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515, "data": "10:00:AA:BB"}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515, "data": "10:00:**:**"}}})"},
      {"KeysInAMessageThatIsReplaced", R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515, "data": "10:00:AA:BB"}}, "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 5, "data": "01"}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 5, "data": "01"}}})"},
      {"DuplicateSubsystem", R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "UTIL", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515, "data": "10:00:AA:BB"}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515, "data": "10:00:**:**"}}})"},
      {"LowerCaseHex", R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515, "data": "10:00:aa:bb"}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515, "data": "10:00:**:**"}}})"},
  };
  for (const auto& c : cases) {
    const std::string logged = korvane::masked_json_text(c.text);
    EXPECT_EQ(logged, c.logged) << c.name;
    EXPECT_FALSE(ordered_json::parse(logged, nullptr, false).is_discarded()) << c.name;
    for (const char* key : {"AA", "BB", "CC", "aa", "bb", "170", "187"}) EXPECT_EQ(logged.find(key), std::string::npos) << c.name << ": " << key;
    EXPECT_EQ(korvane::masked_json_text(logged), logged) << c.name << " masks alike twice";
  }
}

TEST_F(KeyMaterial, PrefixesAndHex) {
  const uint8_t event[] = {0x91, 0x00, 0xAB, 0xCD};
  const uint8_t request[] = {0x03, 0x02, 0x02, 0x00, 0xAB, 0xCD};
  const uint8_t other[] = {0x03, 0x03, 0x01, 0x00, 0xAB};
  EXPECT_EQ(korvane::key_payload_prefix(25, 144, event), 2u);
  EXPECT_EQ(korvane::key_payload_prefix(25, 144, request), 4u);
  EXPECT_FALSE(korvane::key_payload_prefix(25, 144, other));
  EXPECT_FALSE(korvane::key_payload_prefix(7, 144, event));
  EXPECT_FALSE(korvane::key_payload_prefix(25, 2, event));
  EXPECT_EQ(korvane::masked_hex(request, 4), "03:02:02:00:**:**");
  EXPECT_EQ(korvane::masked_hex(event, 9), "91:00:AB:CD");
}

// The rule is made of the pairing feature's wire numbers, and only of those four messages.
TEST_F(KeyMaterial, TheRuleNamesTheFourKeyCarryingMessages) {
  const auto& rule = ble_device::wire::key_rule();
  EXPECT_EQ(rule.subsystem, 25);
  EXPECT_EQ(rule.command, 144);
  EXPECT_EQ(rule.subsystem_name, "RTLS");
  EXPECT_EQ(rule.command_name, "NWP");
  ASSERT_EQ(rule.prefixes.size(), 4u);
  int hidden_after_four = 0, hidden_after_two = 0;
  for (const auto& p : rule.prefixes) (p.shown == 4 ? hidden_after_four : hidden_after_two) += 1;
  EXPECT_EQ(hidden_after_four, 2);
  EXPECT_EQ(hidden_after_two, 2);
  for (uint16_t first = 0; first < 256; ++first)
    for (uint16_t second = 0; second < 256; ++second) {
      const uint8_t p[] = {uint8_t(first), uint8_t(second), 0, 0, 0};
      const bool keys = korvane::key_payload_prefix(25, 144, p).has_value();
      const bool expected = (first == 3 && (second == 2 || second == 4)) || (second == 0 && (first == 0x91 || first == 0x93));
      EXPECT_EQ(keys, expected) << first << " " << second;
    }
}

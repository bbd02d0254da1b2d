// The one masking rule for key material, in each form a message is logged.
#include <gtest/gtest.h>

#include "common/key_material.hpp"

using korvane::ordered_json;

namespace {

struct PayloadCase {
  const char* name;
  const char* payload;
  const char* masked;  // nullptr: left as it is
};

const PayloadCase kPayloadCases[] = {
    {"ReadBondEvent", R"({"event_type": 145, "data": "AA:BB"})", R"({"event_type": 145})"},
    {"LocalOobEvent", R"({"event_type": 147, "data": "AA:BB"})", R"({"event_type": 147})"},
    {"EventTypeAsFloat", R"({"event_type": 145.0, "data": "AA:BB"})", R"({"event_type": 145.0})"},
    {"WriteBondAsyncForm", R"({"event_type": 515, "data": "6E:00:01"})", R"({"event_type": 515})"},
    {"RemoteOobAsyncForm", R"({"event_type": 1027, "data": "22:00:01"})", R"({"event_type": 1027})"},
    {"OobEnableAsyncForm", R"({"event_type": 771, "data": "03:00:01"})", nullptr},
    {"OtherEvent", R"({"event_type": 146, "data": "00"})", nullptr},
    {"WriteBondRequest", R"({"appSpecifier": 3, "cmd": 2, "len": 2, "data": [1, 2]})",
     R"({"appSpecifier": 3, "cmd": 2, "len": 2})"},
    {"RemoteOobRequest", R"({"appSpecifier": 3, "cmd": 4, "len": 1, "data": [7]})", R"({"appSpecifier": 3, "cmd": 4, "len": 1})"},
    {"OobEnableRequest", R"({"appSpecifier": 3, "cmd": 3, "len": 1, "data": [7]})", nullptr},
    {"OtherFeatureRequest", R"({"appSpecifier": 2, "cmd": 2, "len": 1, "data": [7]})", nullptr},
    {"RawReadBond", R"({"raw_payload": "91:00:AA:BB"})", R"({"raw_payload": "91:00:**:**"})"},
    {"RawWriteBond", R"({"raw_payload": "03:02:02:00:AA:BB"})", R"({"raw_payload": "03:02:02:00:**:**"})"},
    {"RawLowerCase", R"({"raw_payload": "93:00:aa"})", R"({"raw_payload": "93:00:**"})"},
    {"RawOther", R"({"raw_payload": "90:00:AA"})", nullptr},
    {"RawMalformed", R"({"raw_payload": "91:0"})", nullptr},
};

}  // namespace

TEST(KeyMaterial, PayloadRecords) {
  for (const auto& c : kPayloadCases) {
    auto payload = ordered_json::parse(c.payload);
    const bool changed = korvane::mask_key_payload(payload);
    EXPECT_EQ(changed, c.masked != nullptr) << c.name;
    EXPECT_EQ(korvane::json_text(payload), c.masked ? c.masked : c.payload) << c.name;
  }
}

TEST(KeyMaterial, JsonTexts) {
  struct Case {
    const char* name;
    const char* text;
    const char* logged;  // nullptr: the text itself
  };
  const Case cases[] = {
      {"BoardEvent",
       R"({"identifier": "66:55:44:33:22:11", "message": {"originator": "Nwp", "type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 145, "data": "01:02"}}, "node_comport": "/dev/pts/3" })",
       R"({"identifier": "66:55:44:33:22:11", "message": {"originator": "Nwp", "type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 145}}, "node_comport": "/dev/pts/3"})"},
      {"ClientRequest",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"appSpecifier": 3, "cmd": 4, "len": 2, "data": [9, 9]}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"appSpecifier": 3, "cmd": 4, "len": 2}}})"},
      {"EscapedName",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"app\u0053pecifier": 3, "cmd": 2, "len": 1, "data": [9]}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"appSpecifier": 3, "cmd": 2, "len": 1}}})"},
      {"NumberWithExponent",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 5.15e2, "data": "01"}}})",
       R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 515.0}}})"},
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

TEST(KeyMaterial, PrefixesAndHex) {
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

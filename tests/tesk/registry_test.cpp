// The message registry: definitions, subsystem definitions, and the JSON request form.
#include <gtest/gtest.h>

#include "rtls/rtls_subsystem.hpp"
#include "tesk/lorimrequest.hpp"
#include "tests/support/codec_support.hpp"

namespace {

using codec_test::hx;
using codec_test::LogCapture;
using codec_test::nice;
using korvane::json_text;
using tesk::Bytes;
using tesk::Layout;
using tesk::ordered_json;
using tesk::QMessage;
using tesk::TESKError;
using tesk::TESKMessage;
using tesk::Values;
using namespace tesk::fields;

const tesk::EnumTable& testCommands() {
  static const tesk::EnumTable t("Commands", {{"PING", 1}, {"ECHO", 2}, {"DEEP", 3}});
  return t;
}

// A small subsystem of its own, number 9, to check the registry apart from RTLS.
const tesk::SubsystemDefinition& testSubsystem() {
  static const tesk::SubsystemDefinition d(
      "TEST", 9, testCommands(),
      {
          tesk::define<tesk::SyncReq, tesk::FromAp>("beta", testCommands(), "PING"),
          tesk::define<tesk::SyncRsp, tesk::FromNwp>("Zed", testCommands(), "PING", Layout{u8("value")}),
          tesk::define<tesk::AsyncReq, tesk::FromAny>("alpha", testCommands(), "ECHO", Layout{u8("value")}),
          tesk::define<tesk::AsyncReq, tesk::FromNwp>("Alpha", testCommands(), "ECHO", Layout{u16("wide")}),
          tesk::define<tesk::AsyncReq, tesk::FromNwp>(
              "Deep", testCommands(), "DEEP",
              Layout{u8("_hidden"), record("r", Layout{u8("_h2"), u8("z")}),
                     rest_records("s", Layout{u8("_q"), u8("w")})}),
      });
  return d;
}

std::vector<std::string> names_of(const tesk::SubsystemDefinition& d) {
  std::vector<std::string> out;
  for (const auto& r : d.responses()) out.push_back(r.name);
  return out;
}

TESKMessage received_test(uint8_t type, uint8_t command, const char* data) {
  TESKMessage m;
  m.originator = tesk::LorimOriginator::Nwp;
  m.type = static_cast<tesk::TESKTypes>(type);
  m.subsystem = 9;
  m.command = command;
  m.data = hx(data);
  return m;
}

// --- subsystem definitions ------------------------------------------------------------------

TEST(SubsystemDefinition, ResponsesInCodePointOrderAndStamped) {
  const auto& d = testSubsystem();
  EXPECT_EQ(names_of(d), (std::vector<std::string>{"Alpha", "Deep", "Zed", "alpha", "beta"}));
  for (const auto& r : d.responses()) EXPECT_EQ(r.subsystem, 9) << r.name;
  EXPECT_EQ(d.type(), 9);
  EXPECT_EQ(d.name(), "TEST");
  EXPECT_EQ(d.find("Zed")->header(), (tesk::TESKHeader{3, 9, 1}));
  EXPECT_EQ(d.find("nope"), nullptr);
}

TEST(SubsystemDefinition, OnlyNwpDefinitionsDecode) {
  const auto& d = testSubsystem();
  // (AsyncReq, ECHO) has an Any definition "alpha" and an Nwp one "Alpha": the Nwp one decodes.
  EXPECT_EQ(json_text(d.parse(received_test(2, 2, "01 02"))), R"({"wide": 513})");
  // (SyncReq, PING) has only an Ap definition: fallback.
  EXPECT_EQ(json_text(d.parse(received_test(1, 1, "07"))), R"({"raw_payload": "07"})");
  EXPECT_EQ(json_text(d.parse(received_test(3, 1, "07"))), R"({"value": 7})");
  EXPECT_EQ(json_text(d.parse(received_test(3, 77, ""))), R"({"raw_payload": ""})");
}

TEST(SubsystemDefinition, HiddenEntriesRemovedAtEveryDepth) {
  auto record = testSubsystem().parse(received_test(2, 3, "01 02 03 04 05 06"));
  EXPECT_EQ(json_text(record), R"({"r": {"z": 3}, "s": [{"w": 5}]})");
}

// --- one definition ---------------------------------------------------------------------------

TEST(LorimRequestParse, ShortPayloadGivesEmptyRecordAndErrorLine) {
  LogCapture log;
  const auto* def = rtls::rtlsDefinition().find("IdentifyRsp");
  auto record = def->parse(hx("00 30 00 00 01"));
  EXPECT_EQ(json_text(record), "{}");
  auto errors = log.texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Unexpected payload received for message IdentifyRsp: ")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(".")) << errors[0];
  EXPECT_GT(errors[0].size(), std::string("Unexpected payload received for message IdentifyRsp: .").size());
}

TEST(LorimRequestParse, InvalidTextGivesEmptyRecordWithoutLogLine) {
  LogCapture log;
  auto record = rtls::rtlsDefinition().find("DebugRsp")->parse(hx("01 00 00 00 FF FE 00"));
  EXPECT_EQ(json_text(record), "{}");
  EXPECT_EQ(log.count(spdlog::level::err), 0u);
}

TEST(LorimRequestParse, LongerPayloadIgnoresTheRest) {
  auto record = rtls::rtlsDefinition().find("ConnInfoEvtRsp")->parse(hx("01 00 C4 25 99 98 97"));
  EXPECT_EQ(json_text(record), R"({"connHandle": 1, "rssi": -60, "channel": 37})");
}

TEST(LorimRequestParse, NoLayoutGivesEmptyRecord) {
  EXPECT_EQ(json_text(rtls::rtlsDefinition().find("IdentifyReq")->parse(hx("01 02"))), "{}");
}

TEST(LorimRequestBuild, IdentifyRequest) {
  QMessage q = rtls::rtlsDefinition().find("IdentifyReq")->build({});
  EXPECT_EQ(q.priority, 1);
  EXPECT_TRUE(q.item.data.empty());
  EXPECT_FALSE(q.item.payload.has_value());
  EXPECT_EQ(q.item.originator, tesk::LorimOriginator::Ap);
  EXPECT_EQ(q.item.subsystem, 25);
  EXPECT_EQ(q.item.command_name, "RTLS_CMD_IDENTIFY");
  EXPECT_EQ(q.item.as_json(),
            R"({"originator": "Ap", "type": "SyncReq", "subsystem": 25, "command": "RTLS_CMD_IDENTIFY", "payload": null})");
}

TEST(LorimRequestBuild, NwpAsyncRequest) {
  QMessage q = rtls::rtlsDefinition().find("NwpAsyncReq")->build({3, 5, 2, {16, 32}});
  EXPECT_EQ(q.priority, 2);
  EXPECT_EQ(nice(q.item.data), "03:05:02:00:10:20");
  ASSERT_TRUE(q.item.payload);
  EXPECT_EQ(json_text(*q.item.payload), R"({"appSpecifier": 3, "cmd": 5, "len": 2, "data": [16, 32]})");
  EXPECT_EQ(q.item.type, tesk::TESKTypes::AsyncReq);
}

TEST(LorimRequestBuild, CountDisagreeingWithSequenceFails) {
  EXPECT_THROW(rtls::rtlsDefinition().find("NwpAsyncReq")->build({3, 5, 3, {16, 32}}), tesk::BuildError);
}

TEST(LorimRequestBuild, ValueRules) {
  const auto* def = rtls::rtlsDefinition().find("GetConnInfoReq");  // connHandle u16; enable u8
  struct Case {
    const char* name;
    Values values;
    const char* data;  // nullptr: the build fails
  };
  Values named_over_positional{1, 2};
  named_over_positional.named = {{"enable", 9}};
  Values extra_positional{1, 2, 3, 4};
  Values extra_named = Values::by_name({{"connHandle", 5}, {"enable", 0}, {"peerAddr", "x"}});
  Values missing{1};
  Values named_only = Values::by_name({{"enable", 1}, {"connHandle", 0x0102}});
  Values out_of_range{70000, 1};
  Values named_not_record;
  named_not_record.named = ordered_json::array({1});
  for (const auto& c : {Case{"positional", Values{1, 2}, "01 00 02"},
                        Case{"named replaces positional", named_over_positional, "01 00 09"},
                        Case{"values beyond the last field ignored", extra_positional, "01 00 02"},
                        Case{"named values matching no field ignored", extra_named, "05 00 00"},
                        Case{"named in any order", named_only, "02 01 01"},
                        Case{"missing value", missing, nullptr},
                        Case{"out of range", out_of_range, nullptr},
                        Case{"named values not a record", named_not_record, nullptr}}) {
    if (c.data) {
      EXPECT_EQ(nice(def->build(c.values).item.data), nice(hx(c.data))) << c.name;
    } else {
      EXPECT_THROW(def->build(c.values), tesk::BuildError) << c.name;
    }
  }
}

TEST(LorimRequestBuild, RecordHoldsTheNormalisedForm) {
  QMessage q = rtls::rtlsDefinition().find("AddDeviceToPeriodicAdvListReq")->build({0, "aa:bb:cc:dd:ee:ff", 1});
  EXPECT_EQ(json_text(*q.item.payload), R"({"advAddrType": 0, "advAddress": "AA:BB:CC:DD:EE:FF", "advSID": 1})");
  QMessage e = rtls::rtlsDefinition().find("SetRtlsParamReq")->build({1, 1, 0, ordered_json::array()});
  EXPECT_EQ(json_text(*e.item.payload),
            R"({"connHandle": 1, "rtlsParamType": "RTLS_PARAM_CONNECTION_INTERVAL", "len": 0, "data": []})");
}

// --- the JSON request form ----------------------------------------------------------------------

const char* kTypesList = "[<TESKTypes.SyncReq: 1>, <TESKTypes.AsyncReq: 2>, <TESKTypes.SyncRsp: 3>]";
const char* kSubsystemsList =
    "[<LorimSubSystems.MURA: 21>, <LorimSubSystems.CM: 23>, <LorimSubSystems.RTLS: 25>, <LorimSubSystems.UTIL: 7>]";

ordered_json request(ordered_json type, ordered_json subsystem, ordered_json command,
                     ordered_json payload = ordered_json::object()) {
  return {{"type", type}, {"subsystem", subsystem}, {"command", command}, {"payload", payload}};
}

struct FromMapErrorCase {
  const char* name;
  ordered_json map;
  std::string message;
  bool logged;
};

TEST(FromMap, Errors) {
  for (const auto& c : std::vector<FromMapErrorCase>{
           {"type Foo", request("Foo", "RTLS", "RTLS_CMD_IDENTIFY"),
            std::string("Could not find request type Foo in available types {") + kTypesList + "}", true},
           {"type as number", request(1, "RTLS", "RTLS_CMD_IDENTIFY"),
            std::string("Could not find request type 1 in available types {") + kTypesList + "}", true},
           {"type in lower case", request("syncreq", "RTLS", "RTLS_CMD_IDENTIFY"),
            std::string("Could not find request type syncreq in available types {") + kTypesList + "}", true},
           {"subsystem Foo", request("SyncReq", "Foo", "RTLS_CMD_IDENTIFY"),
            std::string("Could not find subsystem Foo in available {") + kSubsystemsList + "}", true},
           {"subsystem as number", request("SyncReq", 25, "RTLS_CMD_IDENTIFY"),
            std::string("Could not find subsystem 25 in available {") + kSubsystemsList + "}", true},
       }) {
    LogCapture log;
    auto made = TESKMessage::from_map(c.map);
    ASSERT_TRUE(std::holds_alternative<TESKError>(made)) << c.name;
    const auto& e = std::get<TESKError>(made);
    EXPECT_EQ(e.module, "tesk.teskparser") << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
    if (c.logged) {
      EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{c.message}) << c.name;
    }
  }
}

TEST(FromMap, MalformedRequestsAreErrorsNotCrashes) {
  ordered_json lacks_payload = {{"type", "SyncReq"}, {"subsystem", "RTLS"}, {"command", "RTLS_CMD_IDENTIFY"}};
  for (const auto& map : {lacks_payload, ordered_json::array(), ordered_json(5), ordered_json(nullptr),
                          ordered_json::object()}) {
    auto made = TESKMessage::from_map(map);
    ASSERT_TRUE(std::holds_alternative<TESKError>(made)) << map.dump();
    EXPECT_EQ(std::get<TESKError>(made).module, "tesk.teskparser");
  }
  for (const char* text : {"", "{", "nul", "{\"type\": }", "[1, 2]"}) {
    auto made = TESKMessage::from_json(text);
    EXPECT_TRUE(std::holds_alternative<TESKError>(made)) << text;
  }
}

TEST(FromJson, RefusesDeepNesting) {
  std::string deep = R"({"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_IDENTIFY", "payload": )" +
                     std::string(100000, '[') + std::string(100000, ']') + "}";
  auto made = TESKMessage::from_json(deep);
  ASSERT_TRUE(std::holds_alternative<TESKError>(made));
  EXPECT_EQ(std::get<TESKError>(made).message, "The request nests deeper than 64 levels");
  // Brackets inside strings do not count.
  std::string text = R"({"type": "SyncReq", "subsystem": "RTLS", "command": ")" + std::string(1000, '[') +
                     R"(\"", "payload": {}})";
  EXPECT_TRUE(std::holds_alternative<TESKMessage>(TESKMessage::from_json(text)));
}

TEST(FromMap, MakesARequestMessage) {
  auto made = TESKMessage::from_map(
      {{"extra", 1}, {"type", "SyncReq"}, {"subsystem", "MURA"}, {"command", "X"}, {"payload", {{"a", 1}}}});
  ASSERT_TRUE(std::holds_alternative<TESKMessage>(made));
  const auto& m = std::get<TESKMessage>(made);
  EXPECT_EQ(m.originator, tesk::LorimOriginator::Ap);
  EXPECT_EQ(m.type, tesk::TESKTypes::SyncReq);
  EXPECT_EQ(m.subsystem, 21);
  EXPECT_EQ(m.subsystem_name, "MURA");
  EXPECT_TRUE(m.data.empty());
  EXPECT_FALSE(m.payload);
  ASSERT_TRUE(m.json_fields);
  EXPECT_EQ(json_text(*m.json_fields), R"({"a": 1})");
  EXPECT_EQ(m.as_json(), R"({"originator": "Ap", "type": "SyncReq", "subsystem": "MURA", "command": "X", "payload": null})");
}

std::variant<QMessage, TESKError> from_json_request(const std::string& text) {
  auto made = TESKMessage::from_json(text);
  if (auto* e = std::get_if<TESKError>(&made)) return *e;
  auto& m = std::get<TESKMessage>(made);
  const auto& def = m.subsystem == 7 ? rtls::utilDefinition() : rtls::rtlsDefinition();
  return def.build_from_json(m);
}

struct JsonBuildCase {
  const char* name;
  const char* request;
  int priority;
  const char* data;
  const char* command_name;
};

class JsonRequestBuild : public ::testing::TestWithParam<JsonBuildCase> {};

TEST_P(JsonRequestBuild, BuildsThePayload) {
  const auto& c = GetParam();
  auto built = from_json_request(c.request);
  ASSERT_TRUE(std::holds_alternative<QMessage>(built)) << std::get<TESKError>(built).message;
  const auto& q = std::get<QMessage>(built);
  EXPECT_EQ(q.priority, c.priority);
  EXPECT_EQ(nice(q.item.data), nice(hx(c.data)));
  EXPECT_EQ(q.item.command_name, c.command_name);
  EXPECT_FALSE(q.item.payload);
  EXPECT_TRUE(q.item.json_fields);
  EXPECT_EQ(q.item.originator, tesk::LorimOriginator::Ap);
}

INSTANTIATE_TEST_SUITE_P(
    Codec, JsonRequestBuild,
    ::testing::Values(
        JsonBuildCase{"Identify", R"({"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_IDENTIFY", "payload": {}})",
                      1, "", "RTLS_CMD_IDENTIFY"},
        JsonBuildCase{"Connect",
                      R"({"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_CONNECT", "payload": {"addrType": 0, "peerAddr": "66:55:44:33:22:11", "connInterval": 40}})",
                      1, "00 11 22 33 44 55 66 28 00", "RTLS_CMD_CONNECT"},
        JsonBuildCase{"AsyncNwpUsesTheEventLayout",
                      R"({"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 513, "data": "AA"}})",
                      2, "01 02 AA", "NWP"},
        JsonBuildCase{"SyncNwpUsesNwpSyncReq",
                      R"({"type": "SyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"appSpecifier": 3, "cmd": 5, "len": 2, "data": [16, 32]}})",
                      1, "03 05 02 00 10 20", "NWP"},
        JsonBuildCase{"ExtraKeysIgnored",
                      R"({"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_SCAN", "payload": {}, "id": 7})", 1,
                      "", "RTLS_CMD_SCAN"},
        JsonBuildCase{"UtilAssert",
                      R"({"type": "AsyncReq", "subsystem": "UTIL", "command": "UTIL_LORIM_HW_ASSERT", "payload": {"subcause": "OUT_OF_MEMORY"}})",
                      2, "81", "UTIL_LORIM_HW_ASSERT"},
        JsonBuildCase{"EnumByNumber",
                      R"({"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_AOA_ENABLE", "payload": {"connHandle": 1, "enable": 1, "cteInterval": 2, "cteLength": 20}})",
                      1, "01 00 01 02 00 14", "RTLS_CMD_AOA_ENABLE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonRequestBuild, UnknownCommandIsALookUpError) {
  LogCapture log;
  auto built = from_json_request(R"({"type": "SyncReq", "subsystem": "UTIL", "command": "FOO", "payload": {}})");
  ASSERT_TRUE(std::holds_alternative<TESKError>(built));
  const auto& e = std::get<TESKError>(built);
  EXPECT_EQ(e.module, "tesk.teskparser");
  EXPECT_EQ(e.message, "Could not find command FOO from available {['UTIL_LORIM_HW_ASSERT']}");
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{e.message});
}

TEST(JsonRequestBuild, FailuresThrowBuildError) {
  for (const char* text : {
           R"({"type": "AsyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_IDENTIFY", "payload": {}})",
           R"({"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_CONNECT", "payload": {"addrType": 0}})",
           R"({"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_CONNECT", "payload": {"addrType": 0, "peerAddr": "zz", "connInterval": 1}})",
           R"({"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_CONNECT", "payload": [0]})",
           R"({"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"appSpecifier": 3, "cmd": 5, "len": 2, "data": [16, 32]}})",
       }) {
    EXPECT_THROW(from_json_request(text), tesk::BuildError) << text;
  }
}

}  // namespace

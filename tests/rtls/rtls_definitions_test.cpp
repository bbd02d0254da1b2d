// The RTLS and UTIL subsystem definitions: the registry order, each
// definition's signature and fields, the awkward cases of both subsystems, and round trips of every
// definition through build → frame → cut → decode → build.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "rtls/rtls_subsystem.hpp"
#include "tests/support/codec_support.hpp"

namespace {

using codec_test::hx;
using codec_test::LogCapture;
using codec_test::nice;
using korvane::json_text;
using tesk::Bytes;
using tesk::ordered_json;
using tesk::QMessage;
using tesk::TESKMessage;
using tesk::Values;

// The definitions as the firmware documents them: name, type, originator, command, field names.
struct DefinitionEntry {
  const char* name;
  const char* type;
  const char* originator;
  // The command is given by name; its number is looked up in rtlsCommands() when the table is
  // compared with the registry.
  const char* command;
  // An empty list stands for a definition that has no layout at all, not for a layout with zero
  // fields.
  std::vector<std::string> fields;
};

const std::vector<std::string> kStatus{"status"};
// These nine fields form the whole SetConnInfoReq; ConnParamsRsp carries the same nine with
// peerAddr after them.
const std::vector<std::string> kConnParams{"connHandle", "accessAddress", "connRole", "connInterval", "hopValue",
                                           "mSCA",       "currChan",      "chanMap",  "crcInit"};
// The list is taken by value, so appending to it leaves the shared constant untouched.
std::vector<std::string> with(std::vector<std::string> v, const std::string& extra) {
  v.push_back(extra);
  return v;
}
// The two raw angle-of-arrival results differ only in their first field, connHandle or syncHandle,
// so its name is the parameter.
const std::vector<std::string> kRaw(const char* handle) {
  return {handle, "rssi", "antenna", "channel", "offset", "samplesLength", "samples"};
}

// Row order counts, because the registry test compares the list of names element by element.
// NwpAsyncReq and NwpAsyncRsp are the one pair that shares both type and command; they differ in
// originator, and the tests below that look up by signature have to allow for that.
const std::vector<DefinitionEntry>& definitions_table() {
  static const std::vector<DefinitionEntry> d{
      {"AddDeviceToPeriodicAdvListReq", "SyncReq", "Ap", "RTLS_CMD_ADD_DEVICE_ADV_LIST", {"advAddrType", "advAddress", "advSID"}},
      {"AddDeviceToPeriodicAdvListRsp", "SyncRsp", "Nwp", "RTLS_CMD_ADD_DEVICE_ADV_LIST", kStatus},
      {"AoaResultRaw", "AsyncReq", "Nwp", "RTLS_CMD_AOA_RESULT_RAW", kRaw("connHandle")},
      {"AoaSetParamsReq", "SyncReq", "Ap", "RTLS_CMD_AOA_SET_PARAMS",
       {"aoaRole", "aoaResultMode", "connHandle", "slotDurations", "sampleRate", "sampleSize", "sampleCtrl",
        "samplingEnable", "numAnt", "antArray"}},
      {"AoaSetParamsRsp", "SyncRsp", "Nwp", "RTLS_CMD_AOA_SET_PARAMS", kStatus},
      {"AoaStartReq", "SyncReq", "Ap", "RTLS_CMD_AOA_ENABLE", {"connHandle", "enable", "cteInterval", "cteLength"}},
      {"AoaStartRsp", "SyncRsp", "Nwp", "RTLS_CMD_AOA_ENABLE", kStatus},
      {"AssertRsp", "AsyncReq", "Nwp", "RTLS_EVT_ASSERT", {"cause"}},
      {"ClAoaResultRaw", "AsyncReq", "Nwp", "RTLS_CMD_CL_AOA_RESULT_RAW", kRaw("syncHandle")},
      {"ClearPeriodicAdvListReq", "SyncReq", "Ap", "RTLS_CMD_CLEAR_ADV_LIST", {}},
      {"ClearPeriodicAdvListRsp", "SyncRsp", "Nwp", "RTLS_CMD_CLEAR_ADV_LIST", kStatus},
      {"ConnInfoEvtRsp", "AsyncReq", "Nwp", "RTLS_EVT_CONN_INFO", {"connHandle", "rssi", "channel"}},
      {"ConnInfoRsp", "SyncRsp", "Nwp", "RTLS_CMD_CONN_INFO", kStatus},
      {"ConnParamsRsp", "AsyncReq", "Nwp", "RTLS_CMD_CONN_PARAMS", with(kConnParams, "peerAddr")},
      {"ConnRsp", "AsyncReq", "Nwp", "RTLS_CMD_CONNECT", {"connHandle", "status"}},
      {"ConnectReq", "SyncReq", "Ap", "RTLS_CMD_CONNECT", {"addrType", "peerAddr", "connInterval"}},
      {"ConnectRsp", "SyncRsp", "Nwp", "RTLS_CMD_CONNECT", kStatus},
      {"ConnectionlessAoaEnableReq", "SyncReq", "Ap", "RTLS_CMD_CL_AOA_ENABLE",
       {"aoaRole", "aoaResultMode", "syncHandle", "enable", "slotDuration", "sampleRate", "sampleSize", "sampleCtrl",
        "maxSampleCte", "numAnt", "pAntPattern"}},
      {"ConnectionlessAoaEnableRsp", "SyncRsp", "Nwp", "RTLS_CMD_CL_AOA_ENABLE", kStatus},
      {"CreateSyncCancelReq", "SyncReq", "Ap", "RTLS_CMD_CREATE_SYNC_CANCEL", {}},
      {"CreateSyncCancelRsp", "SyncRsp", "Nwp", "RTLS_CMD_CREATE_SYNC_CANCEL", kStatus},
      {"CreateSyncReq", "SyncReq", "Ap", "RTLS_CMD_CREATE_SYNC",
       {"advSID", "options", "advAddrType", "advAddress", "skip", "syncTimeout", "syncCteType"}},
      {"CreateSyncRsp", "SyncRsp", "Nwp", "RTLS_CMD_CREATE_SYNC", kStatus},
      {"DebugRsp", "AsyncReq", "Nwp", "RTLS_EVT_DEBUG", {"debug_value", "debug_string"}},
      {"DeviceInfoRsp", "AsyncReq", "Nwp", "RTLS_CMD_SCAN",
       {"eventType", "addrType", "addr", "rssi", "advSID", "periodicAdvInt", "dataLen", "data"}},
      {"EnableClAoaRsp", "AsyncReq", "Nwp", "RTLS_EVT_CL_AOA_ENABLE", {"status", "syncHandle"}},
      {"ErrorRsp", "AsyncReq", "Nwp", "RTLS_EVT_ERROR", kStatus},
      {"GetActiveConnInfoReq", "SyncReq", "Ap", "RTLS_CMD_GET_ACTIVE_CONN_INFO", {"connHandle"}},
      {"GetActiveConnInfoRsp", "SyncRsp", "Nwp", "RTLS_CMD_GET_ACTIVE_CONN_INFO", kStatus},
      {"GetConnInfoReq", "SyncReq", "Ap", "RTLS_CMD_CONN_INFO", {"connHandle", "enable"}},
      {"HeapReq", "SyncReq", "Ap", "RTLS_CMD_HEAP_SIZE", {}},
      {"HeapRsp", "SyncRsp", "Nwp", "RTLS_CMD_HEAP_SIZE", {"totalHeap", "freeHeap"}},
      {"IdentifyReq", "SyncReq", "Ap", "RTLS_CMD_IDENTIFY", {}},
      {"IdentifyRsp", "SyncRsp", "Nwp", "RTLS_CMD_IDENTIFY", {"capabilities", "revNum", "devId", "identifier"}},
      {"NwpAsyncReq", "AsyncReq", "Ap", "NWP", {"appSpecifier", "cmd", "len", "data"}},
      {"NwpAsyncRsp", "AsyncReq", "Nwp", "NWP", {"event_type", "data"}},
      {"NwpSyncReq", "SyncReq", "Ap", "NWP", {"appSpecifier", "cmd", "len", "data"}},
      {"PeriodicAdvReportRsp", "AsyncReq", "Nwp", "RTLS_EVT_PERIODIC_ADV_RPT",
       {"opcode", "syncHandle", "txPower", "rssi", "cteType", "dataStatus", "dataLen", "data"}},
      {"PeriodicReceiveEnableReq", "SyncReq", "Ap", "RTLS_CMD_PERIODIC_RECEIVE_ENABLE", {"syncHandle", "enable"}},
      {"PeriodicReceiveEnableRsp", "SyncRsp", "Nwp", "RTLS_CMD_PERIODIC_RECEIVE_ENABLE", kStatus},
      {"ReadAdvListSizeRsp", "AsyncReq", "Nwp", "RTLS_CMD_READ_ADV_LIST_SIZE", {"status", "listSize"}},
      {"ReadPeriodicAdvListSizeReq", "SyncReq", "Ap", "RTLS_CMD_READ_ADV_LIST_SIZE", {}},
      {"ReadPeriodicAdvListSizeRsp", "SyncRsp", "Nwp", "RTLS_CMD_READ_ADV_LIST_SIZE", kStatus},
      {"RemoveDeviceFromPeriodicAdvListReq", "SyncReq", "Ap", "RTLS_CMD_REMOVE_DEVICE_ADV_LIST",
       {"advAddrType", "advAddress", "advSID"}},
      {"RemoveDeviceFromPeriodicAdvListRsp", "SyncRsp", "Nwp", "RTLS_CMD_REMOVE_DEVICE_ADV_LIST", kStatus},
      {"ResetDeviceReq", "SyncReq", "Ap", "RTLS_CMD_RESET_DEVICE", {}},
      {"ResetDeviceRes", "SyncRsp", "Nwp", "RTLS_CMD_RESET_DEVICE", kStatus},
      {"ScanReq", "SyncReq", "Ap", "RTLS_CMD_SCAN", {}},
      {"ScanRsp", "SyncRsp", "Nwp", "RTLS_CMD_SCAN", kStatus},
      {"ScanStopRsp", "AsyncReq", "Nwp", "RTLS_CMD_SCAN_STOP", kStatus},
      {"SetConnInfoReq", "SyncReq", "Ap", "RTLS_CMD_CONN_PARAMS", kConnParams},
      {"SetConnParamsRsp", "SyncRsp", "Nwp", "RTLS_CMD_CONN_PARAMS", kStatus},
      {"SetRtlsParamReq", "SyncReq", "Ap", "RTLS_CMD_SET_RTLS_PARAM", {"connHandle", "rtlsParamType", "len", "data"}},
      {"SetRtlsParamRsp", "SyncRsp", "Nwp", "RTLS_CMD_SET_RTLS_PARAM", {"connHandle", "rtlsParamType", "status"}},
      {"SyncEstRsp", "AsyncReq", "Nwp", "RTLS_EVT_SYNC_EST",
       {"opcode", "status", "syncHandle", "advSid", "advAddrType", "advAddress", "advPhy", "periodicAdvInt",
        "advClockAccuracy"}},
      {"SyncLostRsp", "AsyncReq", "Nwp", "RTLS_EVT_SYNC_LOST", {"opcode", "syncHandle"}},
      {"TermSyncRsp", "AsyncReq", "Nwp", "RTLS_EVT_TERMINATE_SYNC", kStatus},
      {"TerminateLinkReq", "SyncReq", "Ap", "RTLS_CMD_TERMINATE_LINK", {"connHandle"}},
      {"TerminateSyncReq", "SyncReq", "Ap", "RTLS_CMD_TERMINATE_SYNC", {"syncHandle"}},
      {"TerminateSyncRsp", "SyncRsp", "Nwp", "RTLS_CMD_TERMINATE_SYNC", kStatus},
  };
  return d;
}

const tesk::SubsystemDefinition& R() { return rtls::rtlsDefinition(); }

// Expects exactly one complete frame with no bytes left over. A failure is recorded with EXPECT,
// since ASSERT can't be used in a function that returns a value, and an empty message is returned
// so that the calling test can go on.
TESKMessage cut_one(const Bytes& frame) {
  tesk::TESKParser parser(rtls::nodeSubsystemMap());
  auto c = parser.cut(frame);
  EXPECT_TRUE(c.message) << nice(frame);
  EXPECT_EQ(c.consumed, frame.size());
  return c.message ? std::move(*c.message) : TESKMessage{};
}

// Decodes a received frame the way the node thread does.
ordered_json decode_frame(const char* frame_hex) {
  TESKMessage m = cut_one(hx(frame_hex));
  // The frame's subsystem number picks the definition: UTIL has its own, and any other number is
  // handed to the RTLS one.
  const auto& def = m.subsystem == rtls::kUtilSubsystem ? rtls::utilDefinition() : R();
  return def.parse(m);
}

// The subsystem is fixed at 25, the RTLS number, so UTIL frames can't be made here and are written
// out in full in their test.
Bytes frame_of(uint8_t type, uint8_t command, const char* payload) {
  return tesk::TESKParser::build(type, 25, command, hx(payload));
}

// The payload is framed and cut again before it is parsed, so the decode cases also pass through
// the framing layer.
ordered_json decode_payload(uint8_t type, uint8_t command, const char* payload) {
  TESKMessage m = cut_one(frame_of(type, command, payload));
  return R().parse(m);
}

// --- registry order and the definition tables ---------------------------------------------------

TEST(RtlsRegistry, ResponsesAreTheSixtyDefinitionsInCodePointOrder) {
  std::vector<std::string> got, want;
  for (const auto& d : R().responses()) got.push_back(d.name);
  for (const auto& d : definitions_table()) want.push_back(d.name);
  // The size is checked on its own first, so that a missing or extra definition shows up as a
  // plain number before the long list comparison.
  EXPECT_EQ(got.size(), 60u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.front(), "AddDeviceToPeriodicAdvListReq");
  EXPECT_EQ(got.back(), "TerminateSyncRsp");
  // This looks at the registry alone: if the table and the registry were misordered in the same
  // way, the comparison above would pass and this would still fail.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

TEST(RtlsRegistry, EachDefinitionMatchesTheDefinitionsTable) {
  for (const auto& s : definitions_table()) {
    const auto* d = R().find(s.name);
    // This has to be an ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(d, nullptr) << s.name;
    EXPECT_EQ(tesk::type_name(d->type), s.type) << s.name;
    EXPECT_EQ(tesk::originator_name(d->originator), s.originator) << s.name;
    EXPECT_EQ(d->command_name, s.command) << s.name;
    // value_of() gives an optional that is dereferenced here, so a command named in the table has
    // to exist in the enumeration.
    EXPECT_EQ(d->command, *rtls::rtlsCommands().value_of(s.command)) << s.name;
    EXPECT_EQ(d->subsystem, 25) << s.name;
    std::vector<std::string> fields;
    // A definition without fields has no layout to dereference; its field list then stays empty
    // and matches the empty list in the table.
    if (d->layout)
      for (const auto& f : d->layout->fields()) fields.push_back(f.name);
    EXPECT_EQ(fields, s.fields) << s.name;
    EXPECT_EQ(d->layout.has_value(), !s.fields.empty()) << s.name;
  }
}

TEST(RtlsRegistry, UtilSubsystem) {
  const auto& u = rtls::utilDefinition();
  EXPECT_EQ(u.type(), 7);
  EXPECT_EQ(u.name(), "UTIL");
  ASSERT_EQ(u.responses().size(), 1u);
  const auto& a = u.responses()[0];
  EXPECT_EQ(a.name, "AssertRsp");
  // The header reads type 2 (AsyncReq), subsystem 7, command 17. On the wire these are the bytes
  // 47 11, since 2 * 32 + 7 = 0x47 and 17 = 0x11.
  EXPECT_EQ(a.header(), (tesk::TESKHeader{2, 7, 17}));
  EXPECT_EQ(a.originator, tesk::LorimOriginator::Nwp);
  EXPECT_EQ(*rtls::teskAsserts().value_of("OUT_OF_MEMORY"), 129);
}

TEST(RtlsRegistry, UnknownCommandErrorListsEveryEntryOnce) {
  // Entries: one per signature in registry order, the place of the first one kept.
  std::vector<std::pair<std::string, std::string>> seen;  // (type, command)
  std::string names;
  for (const auto& s : definitions_table()) {
    std::pair<std::string, std::string> sig{s.type, s.command};
    // The pair is the key, not the command alone. NwpAsyncRsp is skipped because NwpAsyncReq
    // already holds AsyncReq with NWP, while RTLS_CMD_SCAN is listed three times, once each for
    // AsyncReq, SyncReq and SyncRsp.
    if (std::find(seen.begin(), seen.end(), sig) != seen.end()) continue;
    seen.push_back(sig);
    if (!names.empty()) names += ", ";
    names += std::string("'") + s.command + "'";
  }
  // Making the message from the map accepts the unknown command name; the lookup fails later, in
  // build_from_json().
  auto made = TESKMessage::from_map(
      {{"type", "SyncReq"}, {"subsystem", "RTLS"}, {"command", "RTLS_CMD_NOPE"}, {"payload", ordered_json::object()}});
  auto& m = std::get<TESKMessage>(made);
  LogCapture log;
  auto built = R().build_from_json(m);
  // The failure comes back as a value in the variant and is logged once, unlike the direct build
  // calls further down, which throw BuildError.
  ASSERT_TRUE(std::holds_alternative<tesk::TESKError>(built));
  EXPECT_EQ(std::get<tesk::TESKError>(built).message,
            "Could not find command RTLS_CMD_NOPE from available {[" + names + "]}");
  EXPECT_EQ(log.count(spdlog::level::err), 1u);
}

TEST(RtlsRegistry, EnumerationTables) {
  EXPECT_EQ(rtls::rtlsCommands().members().size(), 47u);
  EXPECT_EQ(*rtls::rtlsCommands().value_of("NWP"), 144);
  // This command has a number but no definition among the sixty, so a frame carrying 41 decodes to
  // its raw payload; the GetRtlsParamFallback case shows it.
  EXPECT_EQ(*rtls::rtlsCommands().value_of("RTLS_CMD_GET_RTLS_PARAM"), 41);
  EXPECT_EQ(rtls::capabilities().members().size(), 20u);
  EXPECT_EQ(rtls::deviceFamily().members().size(), 22u);
  EXPECT_EQ(*rtls::rtlsStatus().name_of(62), "RTLS_SYNC_FAILED_TO_BE_EST");
  EXPECT_EQ(*rtls::assertCause().name_of(9), "HAL_ASSERT_CAUSE_RF_DRIVER_ERROR");
}

TEST(RtlsRegistry, CapabilityMap) {
  // 4096 is bit 12 and 8192 is bit 13, so the sum 0x3000 sets exactly two of the twenty flags.
  auto map = rtls::capability_map(4096 + 8192);
  ASSERT_EQ(map.size(), 20u);
  size_t trues = 0;
  // Each bool adds 0 or 1, so the sum is the number of flags that are set.
  for (auto it = map.begin(); it != map.end(); ++it) trues += it.value().get<bool>();
  EXPECT_EQ(trues, 2u);
  EXPECT_TRUE(map["RTLS_CAP_HANDOVER"].get<bool>());
  EXPECT_TRUE(map["RTLS_CAP_CONNECTION"].get<bool>());
  // ordered_json keeps insertion order, so the first key belongs to the lowest bit. The JSON text
  // compared in the decode cases depends on this order.
  EXPECT_EQ(map.begin().key(), "CM");
  EXPECT_EQ(rtls::capability_value(map), 4096u + 8192u);
  // A value that isn't an object yields no flags instead of an error.
  EXPECT_EQ(rtls::capability_value(ordered_json::array()), 0u);
}

// --- decoding: the edge cases of the RTLS and UTIL payloads --------------------------------------------

const char* kTwentyFalse =
    R"({"CM": false, "AOA_TX": false, "AOA_RX": false, "RESERVED1": false, "RTLS_CAP_CL_AOA": false, "RESERVED2": false, "RTLS_RESPONDER": false, "RTLS_COORDINATOR": false, "RTLS_PASSIVE": false, "RTLS_CONNECTION_MONITOR": false, "RTLS_CAP_CENTRAL": false, "RTLS_CAP_PERIPHERAL": false, "RTLS_CAP_HANDOVER": false, "RTLS_CAP_CONNECTION": false, "RTLS_CAP_PAIRING": false, "RTLS_CAP_L2CAPCOC": false, "RTLS_CAP_CS": false, "RTLS_CAP_GATT": false, "RTLS_CAP_CA_SERVER": false, "RTLS_CAP_RREQ": false})";

struct DecodeCase {
  // The name becomes part of the test's name, so it has to be unique in the list and made of
  // letters, digits or underscores.
  const char* name;
  uint8_t type;
  uint8_t command;
  const char* payload;
  // The expected JSON is compared as text, so key order, spacing and the form of each value count.
  std::string record;
  const char* error_for;  // the definition named by an unexpected-payload error line, if any
};

// One parameter is one received payload. The cases cover full decodes, payloads too short for
// their layout, which give an empty record and one error line, and commands without a
// received-side definition, which give raw_payload and no error.
class RtlsDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RtlsDecode, DecodesTheRecord) {
  const auto& c = GetParam();
  // The capture has to exist before the decode on the next line, or the error line would be
  // missed.
  LogCapture log;
  EXPECT_EQ(json_text(decode_payload(c.type, c.command, c.payload)), c.record);
  auto errors = log.texts(spdlog::level::err);
  if (c.error_for) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(std::string("Unexpected payload received for message ") + c.error_for + ": "))
        << errors[0];
  } else {
    // errors[0] is evaluated only when the expectation fails, and then the list has at least one
    // line, so indexing an empty list can't happen.
    EXPECT_TRUE(errors.empty()) << errors[0];
  }
}

// Only the capabilities and the device vary between the identify cases. The identifier is the
// payload's last six bytes 11 22 33 44 55 66 in reverse order.
std::string identify_record(const std::string& caps, const std::string& dev) {
  return R"({"capabilities": )" + caps + R"(, "revNum": 1, "devId": )" + dev + R"(, "identifier": "66:55:44:33:22:11"})";
}

// Starts from the text with every flag false and switches the named ones on in place, so the order
// of the flags stays that of the bits whatever order the names are given in.
std::string caps_with(std::initializer_list<const char*> on) {
  std::string s = kTwentyFalse;
  for (const char* name : on) {
    std::string key = std::string("\"") + name + "\": false";
    // The key includes both quotes and the value, so a short name such as CM can't match inside a
    // longer one. A name that isn't in the text, or is given twice, makes find() return npos, and
    // replace() then throws std::out_of_range.
    s.replace(s.find(key), key.size(), std::string("\"") + name + "\": true");
  }
  return s;
}

// Multi-byte numbers arrive least significant byte first: 00 30 00 00 is 0x3000, bits 12 and 13,
// and 01 02 is 513. The rssi byte C4 is signed, 196 - 256 = -60. A number without a name in its
// enumeration stays a number, as status 7 does. Capability bits from 20 up are dropped. The raw
// angle-of-arrival results are lenient: a declared length of 5 with two samples present gives two,
// and a stray trailing byte is ignored. A periodic report one byte short of its dataLen is
// rejected whole.
INSTANTIATE_TEST_SUITE_P(
    Rtls, RtlsDecode,
    ::testing::Values(
        DecodeCase{"Identify", 3, 0, "00 30 00 00 01 00 05 11 22 33 44 55 66",
                   identify_record(caps_with({"RTLS_CAP_HANDOVER", "RTLS_CAP_CONNECTION"}), "\"DeviceFamily_ID_KB2\""),
                   nullptr},
        DecodeCase{"IdentifyDevId99", 3, 0, "00 30 00 00 01 00 63 11 22 33 44 55 66",
                   identify_record(caps_with({"RTLS_CAP_HANDOVER", "RTLS_CAP_CONNECTION"}), "99"), nullptr},
        DecodeCase{"IdentifyHighBitsOnly", 3, 0, "00 00 F0 FF 01 00 05 11 22 33 44 55 66",
                   identify_record(kTwentyFalse, "\"DeviceFamily_ID_KB2\""), nullptr},
        DecodeCase{"IdentifyAllFlags", 3, 0, "FF FF 0F 00 01 00 05 11 22 33 44 55 66",
                   identify_record(caps_with({"CM", "AOA_TX", "AOA_RX", "RESERVED1", "RTLS_CAP_CL_AOA", "RESERVED2",
                                              "RTLS_RESPONDER", "RTLS_COORDINATOR", "RTLS_PASSIVE",
                                              "RTLS_CONNECTION_MONITOR", "RTLS_CAP_CENTRAL", "RTLS_CAP_PERIPHERAL",
                                              "RTLS_CAP_HANDOVER", "RTLS_CAP_CONNECTION", "RTLS_CAP_PAIRING",
                                              "RTLS_CAP_L2CAPCOC", "RTLS_CAP_CS", "RTLS_CAP_GATT", "RTLS_CAP_CA_SERVER",
                                              "RTLS_CAP_RREQ"}),
                                   "\"DeviceFamily_ID_KB2\""),
                   nullptr},
        DecodeCase{"IdentifyShort", 3, 0, "00 30 00 00 01", "{}", "IdentifyRsp"},
        DecodeCase{"StatusKnown", 3, 4, "00", R"({"status": "RTLS_SUCCESS"})", nullptr},
        DecodeCase{"Status7", 3, 4, "07", R"({"status": 7})", nullptr},
        DecodeCase{"StatusEmpty", 3, 4, "", "{}", "ScanRsp"},
        DecodeCase{"AssertCause10", 2, 128, "0A", R"({"cause": 10})", nullptr},
        DecodeCase{"AssertCause", 2, 128, "04", R"({"cause": "HAL_ASSERT_CAUSE_OUT_OF_MEMORY"})", nullptr},
        DecodeCase{"ErrorEvent", 2, 129, "06", R"({"status": "RTLS_ILLEGAL_CMD"})", nullptr},
        DecodeCase{"ScanStop", 2, 5, "01", R"({"status": "RTLS_FAIL"})", nullptr},
        DecodeCase{"Debug", 2, 130, "01 00 00 00 68 69 00", R"({"debug_value": 1, "debug_string": "hi"})", nullptr},
        DecodeCase{"DebugNoZero", 2, 130, "01 00 00 00 68 69", "{}", "DebugRsp"},
        DecodeCase{"NwpEvent", 2, 144, "01 02 AA", R"({"event_type": 513, "data": "AA"})", nullptr},
        DecodeCase{"NwpEventOnlyType", 2, 144, "12 00", R"({"event_type": 18, "data": ""})", nullptr},
        DecodeCase{"NwpSyncRspFallback", 3, 144, "01 02 AA", R"({"raw_payload": "01:02:AA"})", nullptr},
        DecodeCase{"NwpSyncReqFallback", 1, 144, "03 05 02 00 10 20", R"({"raw_payload": "03:05:02:00:10:20"})", nullptr},
        DecodeCase{"ReservedCommandFallback", 3, 6, "AB", R"({"raw_payload": "AB"})", nullptr},
        DecodeCase{"GetRtlsParamFallback", 3, 41, "", R"({"raw_payload": ""})", nullptr},
        DecodeCase{"UnknownCommandFallback", 2, 200, "01", R"({"raw_payload": "01"})", nullptr},
        DecodeCase{"ScanReportEmptyData", 2, 4, "00 01 11 22 33 44 55 66 C4 02 00 00 00",
                   R"({"eventType": 0, "addrType": 1, "addr": "66:55:44:33:22:11", "rssi": -60, "advSID": 2, "periodicAdvInt": 0, "dataLen": 0, "data": ""})",
                   nullptr},
        DecodeCase{"ScanReport", 2, 4, "03 00 11 22 33 44 55 66 7F 00 40 00 02 0A 0B",
                   R"({"eventType": 3, "addrType": 0, "addr": "66:55:44:33:22:11", "rssi": 127, "advSID": 0, "periodicAdvInt": 64, "dataLen": 2, "data": "0A:0B"})",
                   nullptr},
        DecodeCase{"Heap", 3, 54, "00 10 00 00 00 08 00 00", R"({"totalHeap": 4096, "freeHeap": 2048})", nullptr},
        DecodeCase{"ConnRsp", 2, 3, "05 00 00", R"({"connHandle": 5, "status": "RTLS_SUCCESS"})", nullptr},
        DecodeCase{"SetRtlsParamRsp", 3, 40, "01 00 01 00",
                   R"({"connHandle": 1, "rtlsParamType": "RTLS_PARAM_CONNECTION_INTERVAL", "status": "RTLS_SUCCESS"})",
                   nullptr},
        DecodeCase{"ConnParams", 2, 2, "01 00 78 56 34 12 01 28 00 05 32 00 09 FF FF FF FF 1F 55 55 55 00 11 22 33 44 55 66",
                   R"({"connHandle": 1, "accessAddress": 305419896, "connRole": 1, "connInterval": 40, "hopValue": 5, "mSCA": 50, "currChan": 9, "chanMap": [255, 255, 255, 255, 31], "crcInit": 5592405, "peerAddr": "66:55:44:33:22:11"})",
                   nullptr},
        DecodeCase{"ConnInfoEvent", 2, 131, "01 00 C4 25", R"({"connHandle": 1, "rssi": -60, "channel": 37})", nullptr},
        // Angle-of-arrival and periodic advertising.
        DecodeCase{"AoaResultRaw", 2, 36, "01 00 C4 02 25 00 00 02 00 0A 00 F6 FF 14 00 EC FF",
                   R"({"connHandle": 1, "rssi": -60, "antenna": 2, "channel": 37, "offset": 0, "samplesLength": 2, "samples": [{"i": 10, "q": -10}, {"i": 20, "q": -20}]})",
                   nullptr},
        DecodeCase{"AoaResultRawExtraByte", 2, 36, "01 00 C4 02 25 00 00 02 00 0A 00 F6 FF 14 00 EC FF 01",
                   R"({"connHandle": 1, "rssi": -60, "antenna": 2, "channel": 37, "offset": 0, "samplesLength": 2, "samples": [{"i": 10, "q": -10}, {"i": 20, "q": -20}]})",
                   nullptr},
        DecodeCase{"AoaResultRawLength5", 2, 36, "01 00 C4 02 25 00 00 05 00 0A 00 F6 FF 14 00 EC FF",
                   R"({"connHandle": 1, "rssi": -60, "antenna": 2, "channel": 37, "offset": 0, "samplesLength": 5, "samples": [{"i": 10, "q": -10}, {"i": 20, "q": -20}]})",
                   nullptr},
        DecodeCase{"AoaResultRawNoSamples", 2, 36, "01 00 C4 02 25 00 00 02 00",
                   R"({"connHandle": 1, "rssi": -60, "antenna": 2, "channel": 37, "offset": 0, "samplesLength": 2, "samples": []})",
                   nullptr},
        DecodeCase{"ClAoaResultRaw", 2, 51, "07 00 C4 02 25 00 00 01 00 0A 00 F6 FF",
                   R"({"syncHandle": 7, "rssi": -60, "antenna": 2, "channel": 37, "offset": 0, "samplesLength": 1, "samples": [{"i": 10, "q": -10}]})",
                   nullptr},
        DecodeCase{"SyncEstFailed", 2, 132, "0E 3E 01 00 02 00 11 22 33 44 55 66 01 40 00 05",
                   R"({"opcode": 14, "status": "RTLS_SYNC_FAILED_TO_BE_EST", "syncHandle": 1, "advSid": 2, "advAddrType": 0, "advAddress": "66:55:44:33:22:11", "advPhy": 1, "periodicAdvInt": 64, "advClockAccuracy": 5})",
                   nullptr},
        DecodeCase{"SyncEstCanceled", 2, 132, "0E 44 01 00 02 00 11 22 33 44 55 66 01 40 00 05",
                   R"({"opcode": 14, "status": "RTLS_SYNC_CANCELED_BY_HOST", "syncHandle": 1, "advSid": 2, "advAddrType": 0, "advAddress": "66:55:44:33:22:11", "advPhy": 1, "periodicAdvInt": 64, "advClockAccuracy": 5})",
                   nullptr},
        DecodeCase{"SyncLost", 2, 133, "10 03 00", R"({"opcode": 16, "syncHandle": 3})", nullptr},
        DecodeCase{"EnableClAoa", 2, 136, "00 03 00", R"({"status": "RTLS_SUCCESS", "syncHandle": 3})", nullptr},
        DecodeCase{"TermSync", 2, 135, "00", R"({"status": "RTLS_SUCCESS"})", nullptr},
        DecodeCase{"ReadAdvListSizeAsync", 2, 15, "00 04", R"({"status": "RTLS_SUCCESS", "listSize": 4})", nullptr},
        DecodeCase{"ReadAdvListSizeSync", 3, 15, "00", R"({"status": "RTLS_SUCCESS"})", nullptr},
        DecodeCase{"PeriodicAdvReport", 2, 134, "0F 01 00 F6 C4 00 00 03 AA BB CC",
                   R"({"opcode": 15, "syncHandle": 1, "txPower": -10, "rssi": -60, "cteType": 0, "dataStatus": 0, "dataLen": 3, "data": "AA:BB:CC"})",
                   nullptr},
        DecodeCase{"PeriodicAdvReportShort", 2, 134, "0F 01 00 F6 C4 00 00 03 AA BB", "{}", "PeriodicAdvReportRsp"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RtlsDecode, NwpEventKeepsTheRawData) {
  // After the start byte FE come the length 03 00, then 59 for type 2 and subsystem 25 (2 * 32 +
  // 25), then 90 for command 144. The last byte is the XOR of everything between: 03 ^ 00 ^ 59 ^
  // 90 ^ 01 ^ 02 ^ AA = 63.
  TESKMessage m = cut_one(hx("FE 03 00 59 90 01 02 AA 63"));
  // parse() returns the record without storing it in the message, so it is assigned here before
  // as_json() is called.
  m.payload = R().parse(m);
  // The message's data still holds the whole payload, event type included, whereas the record's
  // data field starts after the two type bytes.
  EXPECT_EQ(nice(m.data), "01:02:AA");
  EXPECT_EQ(m.as_json(),
            R"({"originator": "Nwp", "type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 513, "data": "AA"}})");
}

TEST(RtlsDecode, IdentifyResponseFrame) {
  // The length 0D is 13: four bytes of capabilities, two of revision, one of device and six of
  // address. The byte 79 is type 3 with subsystem 25, 3 * 32 + 25 = 121.
  TESKMessage m = cut_one(hx("FE 0D 00 79 00 00 30 00 00 01 00 05 11 22 33 44 55 66 37"));
  m.payload = R().parse(m);
  EXPECT_EQ(m.as_json(), R"({"originator": "Nwp", "type": "SyncRsp", "subsystem": "RTLS", "command": "RTLS_CMD_IDENTIFY", "payload": )" +
                             identify_record(caps_with({"RTLS_CAP_HANDOVER", "RTLS_CAP_CONNECTION"}),
                                             "\"DeviceFamily_ID_KB2\"") +
                             "}");
}

TEST(UtilDecode, HardwareAssert) {
  TESKMessage m = cut_one(hx("FE 01 00 47 11 81 D6"));
  EXPECT_EQ(m.subsystem_name, "UTIL");
  EXPECT_EQ(m.command_name, "UTIL_LORIM_HW_ASSERT");
  // The payload byte 81 is 129, the value of OUT_OF_MEMORY.
  EXPECT_EQ(json_text(rtls::utilDefinition().parse(m)), R"({"subcause": "OUT_OF_MEMORY"})");
  // The same frame with cause 01 has no name to show and stays a number. Its check byte changes
  // too, from D6 to 56, because it covers the payload.
  EXPECT_EQ(json_text(decode_frame("FE 01 00 47 11 01 56")), R"({"subcause": 1})");
}

// --- convenience operations ---------------------------------------------------------------------

struct Sent {
  // The send callbacks append here, so the items stand in the order in which the operations were
  // called.
  std::vector<QMessage> items;
};

TEST(RtlsOperations, NwpAsyncCmdReqGoesOutWithPriority2) {
  Sent sent;
  // The template argument is the type the send callback returns, and each operation hands that
  // result back to its caller; 42 shows it passing through.
  rtls::RTLS<int> r([&](QMessage q) {
    sent.items.push_back(std::move(q));
    return 42;
  });
  EXPECT_EQ(r.nwpAsyncCmdReq({3, 5, 2, {16, 32}}), 42);
  ASSERT_EQ(sent.items.size(), 1u);
  const auto& q = sent.items[0];
  // Asynchronous requests are queued with priority 2 and synchronous ones with 1; the round-trip
  // test holds every definition to the same rule.
  EXPECT_EQ(q.priority, 2);
  // The payload has six bytes: 03 and 05, the length 2 as 02 00, then 16 and 32 as 10 20. Hence
  // the frame length 06 00.
  EXPECT_EQ(nice(tesk::TESKParser::build(uint8_t(q.item.type), q.item.subsystem, q.item.command, q.item.data)),
            "FE:06:00:59:90:03:05:02:00:10:20:FB");
}

TEST(RtlsOperations, EachOperationBuildsItsDefinition) {
  Sent sent;
  rtls::RTLS<std::string> r([&](QMessage q) {
    // The name has to be copied out before q is moved into the list on the next line.
    std::string name = std::string(q.item.command_name);
    sent.items.push_back(std::move(q));
    return name;
  });
  EXPECT_EQ(r.identify(), "RTLS_CMD_IDENTIFY");
  EXPECT_EQ(r.scan(), "RTLS_CMD_SCAN");
  EXPECT_EQ(r.reset_device(), "RTLS_CMD_RESET_DEVICE");
  EXPECT_EQ(r.heap_req(), "RTLS_CMD_HEAP_SIZE");
  EXPECT_EQ(r.connect({0, "66:55:44:33:22:11", 40}), "RTLS_CMD_CONNECT");
  // The address is written in reverse, last pair first, after the type byte 00; the interval 40
  // follows as 28 00.
  EXPECT_EQ(nice(sent.items.back().item.data), "00:11:22:33:44:55:66:28:00");
  EXPECT_EQ(r.terminate_link({1}), "RTLS_CMD_TERMINATE_LINK");
  EXPECT_EQ(r.get_active_conn_info({1}), "RTLS_CMD_GET_ACTIVE_CONN_INFO");
  EXPECT_EQ(r.get_conn_info({1, 1}), "RTLS_CMD_CONN_INFO");
  EXPECT_EQ(r.set_rtls_param({1, "RTLS_PARAM_2", 1, {7}}), "RTLS_CMD_SET_RTLS_PARAM");
  // The handle 1 takes two bytes, 01 00. The enumeration name RTLS_PARAM_2 turns into its value
  // 02, then come the length 01 and the single data byte 07.
  EXPECT_EQ(nice(sent.items.back().item.data), "01:00:02:01:07");
  // A length of zero with an empty array is a valid request.
  EXPECT_EQ(r.nwpSyncCmdReq({1, 2, 0, ordered_json::array()}), "NWP");
  EXPECT_EQ(sent.items.back().priority, 1);
  EXPECT_EQ(r.aoa_start({1, 1, 2, 20}), "RTLS_CMD_AOA_ENABLE");
  EXPECT_EQ(r.connectionless_aoa_enable({"AOA_PASSIVE", 0, 1, 1, 2, 3, 4, 5, 6, 2, {0, 1}}), "RTLS_CMD_CL_AOA_ENABLE");
  // AOA_PASSIVE becomes 02 and the sync handle 1 is the two bytes 01 00; the other fields take one
  // byte each. The count 02 near the end has to agree with the two pattern bytes 00 01 after it.
  EXPECT_EQ(nice(sent.items.back().item.data), "02:00:01:00:01:02:03:04:05:06:02:00:01");
  EXPECT_EQ(r.create_sync_cancel(), "RTLS_CMD_CREATE_SYNC_CANCEL");
  EXPECT_EQ(r.terminate_sync({3}), "RTLS_CMD_TERMINATE_SYNC");
  EXPECT_EQ(r.periodic_receive_enable({3, 1}), "RTLS_CMD_PERIODIC_RECEIVE_ENABLE");
  EXPECT_EQ(r.add_device_to_periodic_adv_list({0, "66:55:44:33:22:11", 1}), "RTLS_CMD_ADD_DEVICE_ADV_LIST");
  EXPECT_EQ(r.remove_device_from_periodic_adv_list({0, "66:55:44:33:22:11", 1}), "RTLS_CMD_REMOVE_DEVICE_ADV_LIST");
  EXPECT_EQ(nice(sent.items.back().item.data), "00:11:22:33:44:55:66:01");
  EXPECT_EQ(r.read_periodic_adv_list_size(), "RTLS_CMD_READ_ADV_LIST_SIZE");
  EXPECT_EQ(r.clear_periodic_adv_list(), "RTLS_CMD_CLEAR_ADV_LIST");
  // Two differently named operations send the same command.
  EXPECT_EQ(r.clear_periodic_adv_list_size(), "RTLS_CMD_CLEAR_ADV_LIST");
  for (const auto& q : sent.items) EXPECT_EQ(q.item.originator, tesk::LorimOriginator::Ap);
}

TEST(RtlsOperations, SetBleConnInfoTakesAWholeConnectionParametersRecord) {
  auto params = decode_payload(2, 2, "01 00 78 56 34 12 01 28 00 05 32 00 09 FF FF FF FF 1F 55 55 55 00 11 22 33 44 55 66");
  // Without this check the test could pass on a record that never held the extra field it is meant
  // to drop.
  ASSERT_TRUE(params.contains("peerAddr"));
  QMessage sent;
  rtls::RTLS<int> r([&](QMessage q) {
    sent = std::move(q);
    return 0;
  });
  // Values given by name may hold keys that the request's layout lacks; they are left out of both
  // the bytes and the payload, so a received record can be passed on unchanged.
  r.set_ble_conn_info(Values::by_name(params));
  // The received payload has 28 bytes; without the six of peerAddr 22 remain.
  EXPECT_EQ(sent.item.data.size(), 22u);
  EXPECT_EQ(nice(sent.item.data), "01:00:78:56:34:12:01:28:00:05:32:00:09:FF:FF:FF:FF:1F:55:55:55:00");
  EXPECT_FALSE(sent.item.payload->contains("peerAddr"));
}

TEST(RtlsOperations, AoaSetParams) {
  QMessage sent;
  rtls::RTLS<int> r([&](QMessage q) {
    sent = std::move(q);
    return 0;
  });
  r.aoa_set_params({"AOA_COORDINATOR", 0, 0, 1, 2, 3, 4, 5, 3, {0, 1, 2}});
  // The role name becomes 01, mode 0 one byte and the handle 0 two bytes. The values 1 to 5
  // follow, then the count 03 and its three antennas, 13 bytes in all.
  EXPECT_EQ(nice(sent.item.data), "01:00:00:00:01:02:03:04:05:03:00:01:02");
  EXPECT_EQ(sent.item.data.size(), 13u);
  EXPECT_EQ((*sent.item.payload)["aoaRole"], "AOA_COORDINATOR");
  // The mode was passed as the number 0, yet the payload shows its name: building normalises
  // enumeration values, so payloads can be compared with decoded records.
  EXPECT_EQ((*sent.item.payload)["aoaResultMode"], "AOA_MODE_RAW");
  // The count says 3 but the array has two entries, and the build refuses to send a frame that
  // contradicts itself.
  EXPECT_THROW(r.aoa_set_params({"AOA_COORDINATOR", 0, 0, 1, 2, 3, 4, 5, 3, {0, 1}}), tesk::BuildError);
  // An unknown enumeration name throws as well, whereas unknown numbers are tolerated when
  // decoding.
  EXPECT_THROW(r.aoa_set_params({"AOA_NOBODY", 0, 0, 1, 2, 3, 4, 5, 3, {0, 1, 2}}), tesk::BuildError);
}

TEST(RtlsOperations, CreateSyncPutsTheAddressLeastSignificantFirst) {
  QMessage sent;
  rtls::RTLS<int> r([&](QMessage q) {
    sent = std::move(q);
    return 0;
  });
  r.create_sync({2, 0, 1, "66:55:44:33:22:11", 0, 100, 0});
  // The first three bytes are the set id 2, the options 0 and the address type 1. After the
  // reversed address come skip as 00 00, the timeout 100 as 64 00 and the last field as 00.
  EXPECT_EQ(nice(sent.item.data), "02:00:01:11:22:33:44:55:66:00:00:64:00:00");
}

// --- round trips of every definition ------------------------------------------------------------

// Generates in-range values for every field of a layout, deterministically from `seed`.
ordered_json generate(const tesk::Layout& layout, uint32_t& seed) {
  // Each call advances the caller's seed, so the order of the calls decides the values: adding a
  // draw anywhere changes everything generated after it. The unsigned multiplication wraps at 32
  // bits, which is well defined.
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    // The lowest eight bits are dropped because they repeat with short periods in this kind of
    // generator; what remains is a number of 24 bits.
    return (seed >> 8) & 0xFFFFFF;
  };
  auto hex_of = [&](size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(next()));
    return tesk::nice_bytes(b);
  };
  // Fields that count others get a small count first.
  std::set<std::string> counts;
  // The counting fields are collected in a pass of their own, because a count field is generated
  // before the array that refers to it.
  for (const auto& f : layout.fields())
    if (!f.count_field.empty()) counts.insert(f.count_field);
  ordered_json v = ordered_json::object();
  // Remembers the integers and enumeration values generated so far, so that a counted field can
  // take its length from them. A name not yet stored reads as 0 and gives an empty array.
  std::map<std::string, int64_t> ints;
  for (const auto& f : layout.fields()) {
    using K = tesk::FieldKind;
    // The largest unsigned value for the width: 255 for one byte, 65535 for two. Widths of four or
    // more are capped at 32 bits, which also avoids an undefined shift by 64 for width 8.
    const uint64_t span = f.width >= 4 ? 0xFFFFFFFFull : (uint64_t(1) << (8 * f.width)) - 1;
    switch (f.kind) {
      case K::UInt: {
        // Counts stay within 0 to 3, so empty arrays occur as well. Other values are multiplied by
        // 257 in 64 bits, because 24 random bits alone would leave the top byte of a four-byte
        // field at zero.
        int64_t x = counts.count(f.name) ? int64_t(next() % 4) : int64_t(uint64_t(next()) * 257 % (span + 1));
        ints[f.name] = x;
        v[f.name] = x;
        break;
      }
      case K::SInt: {
        // Shifts the range down by half: for one byte, 0 to 255 becomes -128 to 127.
        int64_t half = int64_t((span + 1) / 2);
        v[f.name] = int64_t(next() % (span + 1)) - half;
        break;
      }
      case K::Enum: {
        const auto& members = f.table->members();
        const auto& m = members[next() % members.size()];
        // Name and number are both accepted when building, so either form is picked at random.
        if (next() % 2) v[f.name] = std::string(m.name);
        else v[f.name] = m.value;
        // Stored as a number even when the name was chosen, in case the field serves as a count.
        ints[f.name] = m.value;
        break;
      }
      // Only the low 20 bits are drawn, one for each known capability. Higher bits vanish when
      // decoded, so the rebuilt bytes would differ from the first ones.
      case K::Flags: v[f.name] = next() & 0xFFFFF; break;
      case K::FixedBytes: {
        ordered_json a = ordered_json::array();
        for (size_t i = 0; i < f.count; ++i) a.push_back(next() & 0xFF);
        v[f.name] = a;
        break;
      }
      case K::FixedUInts: {
        ordered_json a = ordered_json::array();
        for (size_t i = 0; i < f.count; ++i) a.push_back(uint64_t(next()) % (span + 1));
        v[f.name] = a;
        break;
      }
      case K::CountedBytes: {
        ordered_json a = ordered_json::array();
        // The length comes from the count generated earlier; any other length would make the build
        // throw.
        for (int64_t i = 0; i < ints[f.count_field]; ++i) a.push_back(next() & 0xFF);
        v[f.name] = a;
        break;
      }
      case K::CountedHex: v[f.name] = hex_of(size_t(ints[f.count_field])); break;
      case K::Address: v[f.name] = hex_of(6); break;
      // Between 0 and 4 bytes; this kind has no count and takes what is left of the payload.
      case K::RestHex: v[f.name] = hex_of(next() % 5); break;
      case K::RestBytes: {
        ordered_json a = ordered_json::array();
        // The length is drawn once, in the initialiser. Drawing it in the loop condition would
        // give a new limit on each pass.
        for (uint32_t i = 0, n = next() % 5; i < n; ++i) a.push_back(next() & 0xFF);
        v[f.name] = a;
        break;
      }
      // The text holds no zero byte, which would end the string early on the wire.
      case K::CString: v[f.name] = "text " + std::to_string(next() % 1000); break;
      case K::RestRecords:
      case K::CountedRecords:
      case K::FixedRecords: {
        // The number of records is fixed by the layout, taken from an earlier count, or simply 3
        // when the records fill the rest of the payload.
        size_t n = f.kind == K::FixedRecords ? f.count : f.kind == K::CountedRecords ? size_t(ints[f.count_field]) : 3;
        ordered_json a = ordered_json::array();
        // The nested call goes on with the same seed, so the records in one array differ from each
        // other.
        for (size_t i = 0; i < n; ++i) a.push_back(generate(*f.sub, seed));
        v[f.name] = a;
        break;
      }
      case K::Record: v[f.name] = generate(*f.sub, seed); break;
    }
  }
  return v;
}

class RoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(RoundTrip, EncodeDecodeEncode) {
  const auto* def = R().find(GetParam());
  ASSERT_NE(def, nullptr);
  // Twenty sets of values per definition. The seeds depend on the round alone, 7919 for the first
  // and 15838 for the second, so a failing round repeats exactly.
  for (uint32_t s = 1; s <= 20; ++s) {
    uint32_t seed = s * 7919u;
    ordered_json values = def->layout ? generate(*def->layout, seed) : ordered_json::object();
    // Adds the generated values to any failure reported in the rest of the round.
    SCOPED_TRACE(json_text(values));
    QMessage q = def->build(Values::by_name(values));
    EXPECT_EQ(q.priority, def->type == tesk::TESKTypes::AsyncReq ? 2 : 1);
    Bytes frame = tesk::TESKParser::build(uint8_t(def->type), 25, def->command, q.item.data);

    TESKMessage got = cut_one(frame);
    EXPECT_EQ(got.header(), def->header());
    // Compares the data before and after framing, so a framing error is seen apart from a decoding
    // one.
    EXPECT_EQ(nice(got.data), nice(q.item.data));
    EXPECT_EQ(got.command_name, def->command_name);

    // Received payloads decode with the Nwp definition; requests decode with their own layout.
    ordered_json record = def->originator == tesk::LorimOriginator::Nwp ? R().parse(got) : def->parse(got.data);
    if (def->layout) {
      // Guards the dereference on the next line.
      ASSERT_TRUE(q.item.payload);
      // The record is compared with the payload of the built message, not with the generated
      // values, because those may hold a number where the decoded record has a name.
      EXPECT_EQ(json_text(record), json_text(*q.item.payload));
    } else {
      EXPECT_EQ(json_text(record), "{}");
      // A definition without a layout leaves the payload unset when it is built but gives an empty
      // object when it is decoded.
      EXPECT_FALSE(q.item.payload);
    }
    // ... and the decoded record builds the same bytes again.
    QMessage again = def->build(Values::by_name(record));
    // This shows that a record in decoded form, with names for numbers and text for bytes, is
    // accepted as input and loses nothing.
    EXPECT_EQ(nice(again.item.data), nice(q.item.data));

    // The JSON request form reaches the same definition unless a later one holds its signature.
    const tesk::LorimRequest* holder = nullptr;
    // The loop runs to the end, so the last definition with this header wins. For NwpAsyncReq that
    // is NwpAsyncRsp, which has the same type, subsystem and command, so the JSON part is skipped
    // for it.
    for (const auto& d : R().responses())
      if (d.header() == def->header()) holder = &d;
    if (holder == def) {
      ordered_json req = {{"type", tesk::type_name(def->type)},
                          {"subsystem", "RTLS"},
                          {"command", def->command_name},
                          {"payload", record}};
      auto made = TESKMessage::from_map(req);
      auto built = R().build_from_json(std::get<TESKMessage>(made));
      // The error text is read only when the assertion fails; the variant then holds the error, so
      // std::get doesn't throw.
      ASSERT_TRUE(std::holds_alternative<QMessage>(built)) << std::get<tesk::TESKError>(built).message;
      EXPECT_EQ(nice(std::get<QMessage>(built).item.data), nice(q.item.data));
      EXPECT_EQ(std::get<QMessage>(built).priority, q.priority);
    }
  }
}

// The names come from the registry itself, not from the table above, so a new definition gets its
// round trip without being listed here.
std::vector<std::string> all_definition_names() {
  std::vector<std::string> out;
  for (const auto& d : rtls::rtlsDefinition().responses()) out.push_back(d.name);
  return out;
}

// The definition's name is used as the test's name too, which works while the names are unique and
// contain no punctuation.
INSTANTIATE_TEST_SUITE_P(EveryRtlsDefinition, RoundTrip, ::testing::ValuesIn(all_definition_names()),
                         [](const auto& info) { return info.param; });

TEST(RoundTripCoverage, EveryRequestDefinitionIsCovered) {
  size_t requests = 0;
  for (const auto& d : R().responses())
    if (d.originator == tesk::LorimOriginator::Ap) ++requests;
  // Of these, 22 are synchronous requests and one, NwpAsyncReq, is asynchronous. A new request
  // definition means changing this number.
  EXPECT_EQ(requests, 23u);
}

}  // namespace

// Frame layout, checksum, frame builder, single-frame decoding and the stream cutter.
#include <gtest/gtest.h>

#include "rtls/rtls_subsystem.hpp"
#include "tesk/teskparser.hpp"
#include "tests/support/codec_support.hpp"

namespace {

using codec_test::hx;
using codec_test::LogCapture;
using codec_test::nice;
using tesk::Bytes;
using tesk::TESKParser;

constexpr std::string_view kWaitText = "  -- Likely not enough bytes received in this read, waiting for more.";

TESKParser node_parser() { return TESKParser(rtls::nodeSubsystemMap()); }

// --- building -------------------------------------------------------------------------------

struct BuildCase {
  const char* name;
  uint8_t type, subsystem, command;
  const char* data;
  const char* frame;
};

class FrameBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(FrameBuild, BuildsTheFrameBytes) {
  const auto& c = GetParam();
  EXPECT_EQ(nice(TESKParser::build(c.type, c.subsystem, c.command, hx(c.data))), nice(hx(c.frame)));
}

TEST_P(FrameBuild, ParsesBackToTheSameFields) {
  const auto& c = GetParam();
  auto frame = node_parser().parse(hx(c.frame));
  EXPECT_EQ(frame.sof, 0xFE);
  EXPECT_EQ(static_cast<int>(frame.type), c.type);
  EXPECT_EQ(frame.subsystem, c.subsystem);
  EXPECT_EQ(frame.command, c.command);
  EXPECT_EQ(frame.length, hx(c.data).size());
  EXPECT_EQ(nice(frame.data), nice(hx(c.data)));
  EXPECT_EQ(frame.fcs, hx(c.frame).back());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameBuild,
    ::testing::Values(
        BuildCase{"IdentifyReq", 1, 25, 0, "", "FE 00 00 39 00 39"},
        BuildCase{"ScanReq", 1, 25, 4, "", "FE 00 00 39 04 3D"},
        BuildCase{"HeapReq", 1, 25, 54, "", "FE 00 00 39 36 0F"},
        BuildCase{"RtlsAsyncNwp", 2, 25, 0x90, "01 02 AA", "FE 03 00 59 90 01 02 AA 63"},
        BuildCase{"UtilAsync", 2, 7, 0x11, "81", "FE 01 00 47 11 81 D6"},
        BuildCase{"NwpAsyncReq", 2, 25, 0x90, "03 05 02 00 10 20", "FE 06 00 59 90 03 05 02 00 10 20 FB"},
        BuildCase{"ConnectReq", 1, 25, 3, "00 11 22 33 44 55 66 28 00",
                  "FE 09 00 39 03 00 11 22 33 44 55 66 28 00 6C"},
        BuildCase{"IdentifyRsp", 3, 25, 0, "00 30 00 00 01 00 05 11 22 33 44 55 66",
                  "FE 0D 00 79 00 00 30 00 00 01 00 05 11 22 33 44 55 66 37"},
        BuildCase{"SyncRspEmpty", 3, 25, 0, "", "FE 00 00 79 00 79"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameChecksum, XorOfLengthHeaderAndPayload) {
  struct Case {
    const char* covered;
    uint8_t fcs;
  };
  for (const auto& c : {Case{"", 0x00}, Case{"00 00 39 00", 0x39}, Case{"03 00 59 90 01 02 AA", 0x63},
                        Case{"01 00 47 11 81", 0xD6}, Case{"FF", 0xFF}, Case{"FF FF", 0x00}}) {
    EXPECT_EQ(TESKParser::fcs(hx(c.covered)), c.fcs) << c.covered;
  }
}

TEST(FrameChecksum, AgreesWithTheBytewiseXorAtEveryLength) {
  Bytes data;
  for (size_t n = 0; n < 70; ++n) {
    uint8_t x = 0;
    for (uint8_t b : data) x ^= b;
    EXPECT_EQ(TESKParser::fcs(data), x) << n;
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

TEST(FrameChecksum, LengthFieldIsLittleEndianAndCountsThePayloadOnly) {
  Bytes data(300, 0xAB);
  Bytes frame = TESKParser::build(2, 25, 0x90, data);
  ASSERT_EQ(frame.size(), 306u);
  EXPECT_EQ(frame[1], 300 & 0xFF);
  EXPECT_EQ(frame[2], 300 >> 8);
  EXPECT_EQ(frame.back(), TESKParser::fcs(std::span<const uint8_t>(frame).subspan(1, 304)));
}

TEST(FrameBuildFailure, UnframeableInputsThrow) {
  EXPECT_THROW(TESKParser::build(0, 25, 0, {}), tesk::FrameError);
  EXPECT_THROW(TESKParser::build(4, 25, 0, {}), tesk::FrameError);
  EXPECT_THROW(TESKParser::build(1, 32, 0, {}), tesk::FrameError);
  EXPECT_THROW(TESKParser::build(1, 25, 0, Bytes(65536, 0)), tesk::FrameError);
  EXPECT_EQ(TESKParser::build(1, 25, 0, Bytes(65535, 0)).size(), 65541u);
}

TEST(FrameParse, NamesTypeSubsystemAndKnownCommands) {
  auto parser = node_parser();
  auto f = parser.parse(hx("FE 00 00 79 00 79"));
  EXPECT_EQ(f.subsystem_name, "RTLS");
  EXPECT_EQ(f.command_name, "RTLS_CMD_IDENTIFY");
  auto unknown = parser.parse(hx("FE 00 00 79 01 78"));  // command 1 is not in the RTLS table
  EXPECT_EQ(unknown.subsystem_name, "RTLS");
  EXPECT_EQ(unknown.command_name, "");
  EXPECT_EQ(unknown.command, 1);
  // Bytes after the frame are ignored.
  auto f2 = parser.parse(hx("FE 01 00 47 11 81 D6 00 11 22"));
  EXPECT_EQ(f2.subsystem_name, "UTIL");
  EXPECT_EQ(f2.command_name, "UTIL_LORIM_HW_ASSERT");
}

TEST(FrameParse, Failures) {
  auto parser = node_parser();
  for (const char* bad : {"", "00 00 00 39 00 39", "FE 00 00", "FE 03 00 59 90 01", "FE 00 00 39 00 38"})
    EXPECT_THROW(parser.parse(hx(bad)), tesk::FrameError) << bad;
}

// --- cutting a stream -----------------------------------------------------------------------

struct Msg {
  const char* type;
  const char* subsystem;
  const char* command;  // empty: a bare number
  const char* data;
};

struct StreamCase {
  const char* name;
  const char* input;
  std::vector<Msg> messages;       // every message, cutting until none is returned
  const char* first_rest;          // unconsumed bytes after the first call
  const char* final_rest;          // unconsumed bytes when no message comes out any more
  size_t warnings, errors, waits;  // log lines over all calls ("waits": the debug wait-for-more line)
};

class StreamCut : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamCut, CutsStreams) {
  const auto& c = GetParam();
  auto parser = node_parser();
  LogCapture log;
  Bytes rest = hx(c.input);
  std::vector<tesk::TESKMessage> got;
  bool first = true;
  while (true) {
    auto [message, unconsumed] = parser.parse_stream(rest);
    if (first) {
      EXPECT_EQ(nice(unconsumed), nice(hx(c.first_rest))) << "after the first call";
    }
    first = false;
    rest = std::move(unconsumed);
    if (!message) break;
    got.push_back(std::move(*message));
    ASSERT_LT(got.size(), 100u);
  }
  EXPECT_EQ(nice(rest), nice(hx(c.final_rest)));
  ASSERT_EQ(got.size(), c.messages.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].originator, tesk::LorimOriginator::Nwp);
    EXPECT_EQ(tesk::type_name(got[i].type), c.messages[i].type);
    EXPECT_EQ(got[i].subsystem_name, c.messages[i].subsystem);
    EXPECT_EQ(got[i].command_name, c.messages[i].command);
    EXPECT_EQ(nice(got[i].data), c.messages[i].data);
    EXPECT_FALSE(got[i].payload.has_value());
  }
  size_t waits = 0;
  for (const auto& t : log.texts(spdlog::level::debug))
    if (t.ends_with(kWaitText)) ++waits;
  EXPECT_EQ(log.count(spdlog::level::warn), c.warnings);
  EXPECT_EQ(log.count(spdlog::level::err), c.errors);
  EXPECT_EQ(waits, c.waits);
}

const Msg kNwp{"AsyncReq", "RTLS", "NWP", "01:02:AA"};
const Msg kUtil{"AsyncReq", "UTIL", "UTIL_LORIM_HW_ASSERT", "81"};
const Msg kIdentify{"SyncRsp", "RTLS", "RTLS_CMD_IDENTIFY", "00:30:00:00:01:00:05:11:22:33:44:55:66"};

INSTANTIATE_TEST_SUITE_P(
    Frames, StreamCut,
    ::testing::Values(
        StreamCase{"Empty", "", {}, "", "", 0, 0, 0},
        StreamCase{"NoiseBeforeFrame", "81 12 C7 FE 03 00 59 90 01 02 AA 63", {kNwp}, "", "", 3, 0, 0},
        StreamCase{"TwoFrames", "FE 03 00 59 90 01 02 AA 63 FE 01 00 47 11 81 D6", {kNwp, kUtil},
                   "FE 01 00 47 11 81 D6", "", 0, 0, 0},
        StreamCase{"NoiseBetweenFrames", "FE 03 00 59 90 01 02 AA 63 00 FE 01 00 47 11 81 D6", {kNwp, kUtil},
                   "00 FE 01 00 47 11 81 D6", "", 1, 0, 0},
        StreamCase{"IdentifyResponse", "FE 0D 00 79 00 00 30 00 00 01 00 05 11 22 33 44 55 66 37", {kIdentify}, "",
                   "", 0, 0, 0},
        StreamCase{"SplitFrameFirstPart", "FE 03 00 59 90 01", {}, "FE 03 00 59 90 01", "FE 03 00 59 90 01", 0, 0, 1},
        StreamCase{"LoneFE", "FE", {}, "FE", "FE", 0, 0, 1},
        StreamCase{"FEAndThreeBytes", "FE 03 00 59", {}, "FE 03 00 59", "FE 03 00 59", 0, 0, 1},
        StreamCase{"NoiseThenPartialHeader", "00 FE 03", {}, "FE 03", "FE 03", 1, 0, 1},
        // Length 4097: the FE goes silently, the rest are non-FE bytes; no waiting for 4103 bytes.
        StreamCase{"Length4097", "FE 01 10 59 90 00", {}, "", "", 5, 0, 0},
        StreamCase{"Length4097ThenFrame", "FE 01 10 59 90 FE 01 00 47 11 81 D6", {kUtil}, "", "", 4, 0, 0},
        StreamCase{"Length4096Waits", "FE 00 10 59 90 00", {}, "FE 00 10 59 90 00", "FE 00 10 59 90 00", 0, 0, 1},
        StreamCase{"TypeZero", "FE 00 00 19 00 19", {}, "", "", 5, 0, 0},
        StreamCase{"TypeFour", "FE 00 00 99 00 99", {}, "", "", 5, 0, 0},
        StreamCase{"TypeSeven", "FE 00 00 F9 00 F9", {}, "", "", 5, 0, 0},
        StreamCase{"SubsystemMura", "FE 00 00 35 00 35", {}, "", "", 5, 0, 0},
        StreamCase{"SubsystemZero", "FE 00 00 20 00 20", {}, "", "", 5, 0, 0},
        StreamCase{"BadChecksum", "FE 03 00 59 90 01 02 AA 64", {}, "", "", 8, 1, 0},
        // A frame with a bad checksum whose body holds a valid frame: the inner frame is found.
        StreamCase{"BadChecksumFrameInside", "FE 07 00 59 90 FE 01 00 47 11 81 D6 00", {kUtil}, "00", "", 5, 1, 0},
        StreamCase{"FalseStartThenFrame", "FE FE 03 00 59 90 01 02 AA 63", {kNwp}, "", "", 0, 0, 0},
        StreamCase{"UnknownRtlsCommand", "FE 00 00 79 01 78", {{"SyncRsp", "RTLS", "", ""}}, "", "", 0, 0, 0},
        StreamCase{"FrameThenPartial", "FE 03 00 59 90 01 02 AA 63 FE 03", {kNwp}, "FE 03", "FE 03", 0, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamCut, SplitFrameComesOutWhenCompleted) {
  auto parser = node_parser();
  auto [none, rest] = parser.parse_stream(hx("FE 03 00 59 90 01"));
  EXPECT_FALSE(none);
  EXPECT_EQ(nice(rest), "FE:03:00:59:90:01");
  Bytes more = rest;
  for (uint8_t b : hx("02 AA 63")) more.push_back(b);
  auto [message, rest2] = parser.parse_stream(more);
  ASSERT_TRUE(message);
  EXPECT_EQ(nice(message->data), "01:02:AA");
  EXPECT_TRUE(rest2.empty());
}

TEST(StreamCut, CutReportsConsumedCount) {
  auto parser = node_parser();
  Bytes in = hx("81 FE 03 00 59 90 01 02 AA 63 FE 01");
  auto c = parser.cut(in);
  ASSERT_TRUE(c.message);
  EXPECT_EQ(c.consumed, 10u);
  auto c2 = parser.cut(std::span<const uint8_t>(in).subspan(c.consumed));
  EXPECT_FALSE(c2.message);
  EXPECT_EQ(c2.consumed, 0u);
}

TEST(StreamCut, LogTexts) {
  auto parser = node_parser();
  LogCapture log;
  parser.parse_stream(hx("FE 03 00 59 90 01"));
  auto debug = log.texts(spdlog::level::debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].ends_with(kWaitText)) << debug[0];
  EXPECT_GT(debug[0].size(), kWaitText.size()) << "the too-few-bytes error precedes the fixed text";

  log.clear();
  parser.parse_stream(hx("12 FE 00 00 39 00 39"));
  auto warn = log.texts(spdlog::level::warn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("FE"), std::string::npos) << warn[0];
  EXPECT_NE(warn[0].find("12"), std::string::npos) << warn[0];

  log.clear();
  parser.parse_stream(hx("FE 03 00 59 90 01 02 AA 64"));
  auto err = log.texts(spdlog::level::err);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].find("64"), std::string::npos) << "names the checksum read: " << err[0];
  EXPECT_NE(err[0].find("63"), std::string::npos) << "names the checksum computed: " << err[0];
  for (const auto& l : log.lines()) EXPECT_EQ(l.logger, "root");
}

TEST(StreamCut, ParserOptions) {
  // Unknown subsystems are accepted when only_known_subsys is off; they carry no names.
  TESKParser any(rtls::nodeSubsystemMap(), &tesk::teskTypesTable(), 4096, false);
  auto [m, rest] = any.parse_stream(hx("FE 00 00 35 00 35"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subsystem, 21);
  EXPECT_EQ(m->subsystem_name, "");
  EXPECT_EQ(m->as_json(), R"({"originator": "Nwp", "type": "SyncReq", "subsystem": 21, "command": 0, "payload": null})");
  // A smaller max_pkt_len treats longer frames as noise.
  TESKParser small(rtls::nodeSubsystemMap(), &tesk::teskTypesTable(), 2);
  auto [m2, rest2] = small.parse_stream(hx("FE 03 00 59 90 01 02 AA 63"));
  EXPECT_FALSE(m2);
  EXPECT_TRUE(rest2.empty());
  auto [m3, rest3] = small.parse_stream(hx("FE 01 00 47 11 81 D6"));
  EXPECT_TRUE(m3);
}

TEST(StreamCut, NeverConsumesPastTheFrame) {
  auto parser = node_parser();
  Bytes frame = hx("FE 03 00 59 90 01 02 AA 63");
  for (size_t extra = 0; extra < 8; ++extra) {
    Bytes in = frame;
    for (size_t i = 0; i < extra; ++i) in.push_back(static_cast<uint8_t>(i));
    auto c = parser.cut(in);
    ASSERT_TRUE(c.message);
    EXPECT_EQ(c.consumed, frame.size());
  }
}

// --- the message records --------------------------------------------------------------------

TEST(TeskMessage, JsonAndTextForms) {
  auto parser = node_parser();
  auto [m, rest] = parser.parse_stream(hx("FE 03 00 59 90 01 02 AA 63"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->as_json(), R"({"originator": "Nwp", "type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": null})");
  EXPECT_EQ(m->text(), "TESKMessage(originator=Nwp type=AsyncReq, subsystem=RTLS, command=NWP, data=01:02:AA)");
  m->payload = tesk::ordered_json{{"text", "é\xF0\x9F\x98\x80"}, {"n", -1}, {"list", {1, 2}}};
  EXPECT_EQ(m->as_json(),
            R"({"originator": "Nwp", "type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"text": "\u00e9\ud83d\ude00", "n": -1, "list": [1, 2]}})");
  EXPECT_EQ(korvane::json_text(tesk::to_serializable(*m)), m->as_json());

  auto identify = rtls::rtlsDefinition().find("IdentifyReq")->build({});
  EXPECT_EQ(identify.item.text(),
            "TESKMessage(originator=Ap type=SyncReq, subsystem=25, command=RTLS_CMD_IDENTIFY, data=)");
}

TEST(TeskMessage, HeaderOfReceivedIdentifyResponse) {
  auto [m, rest] = node_parser().parse_stream(hx("FE 0D 00 79 00 00 30 00 00 01 00 05 11 22 33 44 55 66 37"));
  ASSERT_TRUE(m);
  tesk::TESKHeader expected{3, 25, 0};
  EXPECT_EQ(m->header(), expected);
  EXPECT_EQ(rtls::rtlsDefinition().find("IdentifyRsp")->header(), m->header());
  EXPECT_EQ(tesk::TESKHeaderHash{}(m->header()), tesk::TESKHeaderHash{}(expected));
  EXPECT_FALSE(m->header() == (tesk::TESKHeader{1, 25, 0}));
}

TEST(TeskError, MapForm) {
  tesk::TESKError e{"tesk.teskparser", "boom"};
  EXPECT_EQ(korvane::json_text(e.as_json()), R"({"module": "tesk.teskparser", "message": "boom"})");
}

// --- byte-text adapters ---------------------------------------------------------------------

TEST(NiceBytes, Decoding) {
  EXPECT_EQ(tesk::nice_bytes(Bytes{}), "");
  EXPECT_EQ(tesk::nice_bytes(Bytes{0x0A, 0xFF, 0x00}), "0A:FF:00");
  EXPECT_EQ(tesk::nice_bytes(Bytes{0x5C}), "5C");
  std::string prefix = "x";
  tesk::append_nice_bytes(prefix, Bytes{1, 2});
  EXPECT_EQ(prefix, "x01:02");
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));
  std::string text = tesk::nice_bytes(all);
  ASSERT_EQ(text.size(), 256u * 3 - 1);
  EXPECT_EQ(text.substr(0, 9), "00:01:02:");
  EXPECT_EQ(text.substr(text.size() - 5), "FE:FF");
  EXPECT_EQ(*tesk::parse_nice_bytes(text), all);
}

TEST(NiceBytes, Encoding) {
  struct Case {
    const char* text;
    std::optional<const char*> bytes;
  };
  for (const auto& c : {Case{"aa:bb", "AA BB"}, Case{"AA:BB", "AA BB"}, Case{"", ""}, Case{"a", "0A"},
                        Case{"0:ff", "00 FF"}, Case{"zz", std::nullopt}, Case{"aa:", std::nullopt},
                        Case{":aa", std::nullopt}, Case{"100", std::nullopt}, Case{"aa::bb", std::nullopt}}) {
    auto got = tesk::parse_nice_bytes(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(nice(*got), nice(hx(*c.bytes))) << c.text;
    }
  }
}

TEST(ReverseBytes, AddressesReadMostSignificantFirst) {
  auto wire = tesk::reverse_bytes(*tesk::parse_nice_bytes("66:55:44:33:22:11"));
  EXPECT_EQ(nice(wire), "11:22:33:44:55:66");
  EXPECT_EQ(tesk::nice_bytes(tesk::reverse_bytes(hx("11 22 33 44 55 66"))), "66:55:44:33:22:11");
  EXPECT_TRUE(tesk::reverse_bytes(Bytes{}).empty());
}

}  // namespace

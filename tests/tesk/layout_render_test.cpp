// The JSON text rendered straight from payload bytes against the text of the decoded record, byte
// for byte, for every layout the node's registry and the device features declare.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ble_device/wire/ca_server_wire.hpp"
#include "ble_device/wire/central_wire.hpp"
#include "ble_device/wire/cm_wire.hpp"
#include "ble_device/wire/common_wire.hpp"
#include "ble_device/wire/connection_wire.hpp"
#include "ble_device/wire/cs_wire.hpp"
#include "ble_device/wire/gatt_wire.hpp"
#include "ble_device/wire/handover_wire.hpp"
#include "ble_device/wire/l2cap_wire.hpp"
#include "ble_device/wire/pairing_wire.hpp"
#include "ble_device/wire/peripheral_wire.hpp"
#include "ble_device/wire/rreq_wire.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "tests/support/codec_support.hpp"

namespace {

using korvane::json_text;
using tesk::Bytes;
using tesk::DecodeStatus;
using tesk::Layout;
using namespace tesk::fields;
namespace wire = ble_device::wire;

// The layout pointer is not owned, so it must point at a layout that outlives the test run. The
// name seeds the payload generator and becomes the test name, so renaming an entry also changes
// its random payloads.
struct NamedLayout {
  std::string name;
  const Layout* layout;
};

// BLUE is 300, which one byte cannot hold, so only the 16-bit field can reach it, from the bytes
// 2C 01. The non-ASCII letter in the second name makes the renderer escape an enum name as well as
// a text field.
const tesk::EnumTable& render_colours() {
  static const tesk::EnumTable t("Colour", {{"RED", 0}, {"GR\u00dcN", 1}, {"BLUE", 300}});
  return t;
}
// AB overlaps A and B, so the value 3 sets three names at once, and HIGH covers the top bit of the
// 32-bit word. The underscore on _SPARE matters: rendering with hidden entries skipped leaves it
// out, while the decoded record keeps it.
const tesk::EnumTable& render_flags() {
  static const tesk::EnumTable t("Flags", {{"A", 0x1}, {"B", 0x2}, {"AB", 0x3}, {"_SPARE", 0x4}, {"HIGH", 0x80000000}});
  return t;
}

// Layouts of every field kind, including the corners: hidden fields, nested and partial records,
// signed values, names and texts that need escapes.
const std::vector<NamedLayout>& kind_layouts() {
  // This vector must be complete and never resized, because the named list below keeps pointers to
  // its elements. Position decides the name (kinds0 to kinds9), so add new layouts at the end to
  // keep the names and seeds of the others.
  static const std::vector<Layout> layouts{
      Layout{u8("a"), u16("b"), u32("c"), i8("d"), i16("e"), i32("f")},
      Layout{enum8("colour", render_colours()), enum16("wide", render_colours()), flags32("flags", render_flags())},
      Layout{bytes("fixed", 3), u16_array("u16s", 2), u32_array("u32s", 2)},
      Layout{u8("n"), counted_bytes("counted", "n"), u8("m"), counted_hex("hex", "m"), rest_bytes("rest")},
      Layout{address("addr"), rest_hex("rest")},
      Layout{u8("_pad"), u16("x"), bytes("_reserved", 2), cstring("text"), u8("after")},
      Layout{u8("n"), counted_records("recs", "n", Layout{u8("k"), i16("v")}), rest_records("more", Layout{u8("k"), cstring("s")})},
      Layout{fixed_records("pair", 2, Layout{u8("x"), u8("_y")}), record("inner", Layout{u16("z"), address("a")})},
      Layout{u8("quote\"and\\back"), rest_records("samples", Layout{i16("i"), i16("q")})},
      Layout{},
  };
  // The lambda fills the list once, on the first call; later calls return the same names and
  // pointers.
  static const std::vector<NamedLayout> named = [] {
    std::vector<NamedLayout> v;
    for (size_t i = 0; i < layouts.size(); ++i) v.push_back({"kinds" + std::to_string(i), &layouts[i]});
    return v;
  }();
  return named;
}

std::vector<NamedLayout> all_layouts() {
  std::vector<NamedLayout> v = kind_layouts();
  // Responses without a layout are skipped. Each response is bound by reference because the stored
  // pointer leads into its optional layout; a copy made per iteration would leave the pointer
  // dangling.
  for (const auto* def : {&rtls::rtlsDefinition(), &rtls::utilDefinition()})
    for (const auto& r : def->responses())
      if (r.layout) v.push_back({std::string(def->name()) + "." + r.name, &*r.layout});
  // These layouts are listed by hand, so a new wire layout is rendered here only once it has its
  // own row. Taking the address relies on the accessor returning a reference to a layout that
  // stays alive.
  const std::vector<NamedLayout> features{
      {"sendIndicationCmdLayout", &wire::sendIndicationCmdLayout()},
      {"cccUpdateLayout", &wire::cccUpdateLayout()},
      {"indicationCnfLayout", &wire::indicationCnfLayout()},
      {"longWriteDoneLayout", &wire::longWriteDoneLayout()},
      {"scanStartCmdLayout", &wire::scanStartCmdLayout()},
      {"connectCmdLayout", &wire::connectCmdLayout()},
      {"scanDisabledLayout", &wire::scanDisabledLayout()},
      {"advReportLayout", &wire::advReportLayout()},
      {"cmConnHandleCmdLayout", &wire::cmConnHandleCmdLayout()},
      {"cmStartMonitoringCmdLayout", &wire::cmStartMonitoringCmdLayout()},
      {"cmUpdateConnCmdLayout", &wire::cmUpdateConnCmdLayout()},
      {"cmServingDataLayout", &wire::cmServingDataLayout()},
      {"cmReportLayout", &wire::cmReportLayout()},
      {"cmStartLayout", &wire::cmStartLayout()},
      {"cmStopLayout", &wire::cmStopLayout()},
      {"cmConnUpdateLayout", &wire::cmConnUpdateLayout()},
      {"commonDeviceAddressLayout", &wire::commonDeviceAddressLayout()},
      {"commonCommandStatusLayout", &wire::commonCommandStatusLayout()},
      {"commonHciCompleteLayout", &wire::commonHciCompleteLayout()},
      {"commonHciLeLayout", &wire::commonHciLeLayout()},
      {"registerConnEventCmdLayout", &wire::registerConnEventCmdLayout()},
      {"setPhyCmdLayout", &wire::setPhyCmdLayout()},
      {"terminateLinkCmdLayout", &wire::terminateLinkCmdLayout()},
      {"linkEstablishedLayout", &wire::linkEstablishedLayout()},
      {"linkTerminatedLayout", &wire::linkTerminatedLayout()},
      {"connEventReportLayout", &wire::connEventReportLayout()},
      {"csConnHandleCmdLayout", &wire::csConnHandleCmdLayout()},
      {"csCreateConfigCmdLayout", &wire::csCreateConfigCmdLayout()},
      {"csSetDefaultSettingsCmdLayout", &wire::csSetDefaultSettingsCmdLayout()},
      {"csWriteFaeTableCmdLayout", &wire::csWriteFaeTableCmdLayout()},
      {"csRemoveConfigCmdLayout", &wire::csRemoveConfigCmdLayout()},
      {"csSetChnlClassCmdLayout", &wire::csSetChnlClassCmdLayout()},
      {"csSetProcedureParamsCmdLayout", &wire::csSetProcedureParamsCmdLayout()},
      {"csProcedureEnableCmdLayout", &wire::csProcedureEnableCmdLayout()},
      {"csSetDefaultAntCmdLayout", &wire::csSetDefaultAntCmdLayout()},
      {"csReadRemoteCapsLayout", &wire::csReadRemoteCapsLayout()},
      {"csConfigCompleteLayout", &wire::csConfigCompleteLayout()},
      {"csReadRemoteFaeTableLayout", &wire::csReadRemoteFaeTableLayout()},
      {"csSecurityEnableCompleteLayout", &wire::csSecurityEnableCompleteLayout()},
      {"csProcedureEnableCompleteLayout", &wire::csProcedureEnableCompleteLayout()},
      {"csSubeventResultsLayout", &wire::csSubeventResultsLayout()},
      {"csSubeventResultsContinueLayout", &wire::csSubeventResultsContinueLayout()},
      {"csDistanceResultsLayout", &wire::csDistanceResultsLayout()},
      {"csDistanceExtendedResultsLayout", &wire::csDistanceExtendedResultsLayout()},
      {"mtuExchangeCmdLayout", &wire::mtuExchangeCmdLayout()},
      {"mtuUpdatedLayout", &wire::mtuUpdatedLayout()},
      {"handoverStartSnCmdLayout", &wire::handoverStartSnCmdLayout()},
      {"handoverStartCnCmdLayout", &wire::handoverStartCnCmdLayout()},
      {"handoverCloseSnCmdLayout", &wire::handoverCloseSnCmdLayout()},
      {"handoverSnDataLayout", &wire::handoverSnDataLayout()},
      {"handoverCnStatusLayout", &wire::handoverCnStatusLayout()},
      {"createPsmCmdLayout", &wire::createPsmCmdLayout()},
      {"closePsmCmdLayout", &wire::closePsmCmdLayout()},
      {"l2capConnectReqCmdLayout", &wire::l2capConnectReqCmdLayout()},
      {"sendSduCmdLayout", &wire::sendSduCmdLayout()},
      {"l2capDataReceivedLayout", &wire::l2capDataReceivedLayout()},
      {"l2capChannelEstablishedLayout", &wire::l2capChannelEstablishedLayout()},
      {"l2capChannelTerminatedLayout", &wire::l2capChannelTerminatedLayout()},
      {"l2capOutOfCreditLayout", &wire::l2capOutOfCreditLayout()},
      {"readBondCmdLayout", &wire::readBondCmdLayout()},
      {"setOobEnableCmdLayout", &wire::setOobEnableCmdLayout()},
      {"setRemoteOobDataCmdLayout", &wire::setRemoteOobDataCmdLayout()},
      {"getLocalOobDataCmdLayout", &wire::getLocalOobDataCmdLayout()},
      {"pairingStateLayout", &wire::pairingStateLayout()},
      {"maxNumCharCfgLayout", &wire::maxNumCharCfgLayout()},
      {"localOobDataLayout", &wire::localOobDataLayout()},
      {"advertiseStartCmdLayout", &wire::advertiseStartCmdLayout()},
      {"advertiseStopCmdLayout", &wire::advertiseStopCmdLayout()},
      {"rreqEnableCmdLayout", &wire::rreqEnableCmdLayout()},
      {"rreqDisableCmdLayout", &wire::rreqDisableCmdLayout()},
      {"rreqGetRangingDataCmdLayout", &wire::rreqGetRangingDataCmdLayout()},
      {"rreqDataReadyLayout", &wire::rreqDataReadyLayout()},
      {"rreqStatusLayout", &wire::rreqStatusLayout()},
  };
  v.insert(v.end(), features.begin(), features.end());
  // These two layouts depend on a number, so the sizes 0 to 3 stand for the family, with 0 as the
  // empty case. Growing v is harmless, since its entries point at layouts and not at each other.
  for (size_t n = 0; n < 4; ++n) {
    v.push_back({"bondRecordLayout(" + std::to_string(n) + ")", &wire::bondRecordLayout(n)});
    v.push_back({"readBondEventLayout(" + std::to_string(n) + ")", &wire::readBondEventLayout(n)});
  }
  return v;
}

// Payloads for one layout: empty and short ones, zeros, bytes with small values (counts that
// fit), random bytes, and texts with multi-byte and invalid UTF-8.
std::vector<Bytes> samples(size_t seed, size_t fixed_size = 0) {
  // Without a fixed size the result holds 101 payloads: 5 from this line, 72 from nine lengths
  // with four rounds of two, and 24 texts. A fixed size adds three lengths and brings it to 125.
  std::vector<Bytes> out{{}, {0}, {1, 2}, Bytes(64, 0), Bytes(64, 0xFF)};
  // The generator is seeded from the argument alone, so equal seeds and sizes give equal payloads
  // and a failure can be repeated.
  std::mt19937 rng(static_cast<unsigned>(seed));
  std::vector<size_t> lengths{1, 3, 6, 9, 17, 33, 64, 130, 1200};
  // A size of 14 adds the lengths 13, 14 and 19: one byte short, exact, and with bytes left over.
  // Zero means no fixed size, and the test for it also keeps the subtraction from wrapping round
  // to a huge length.
  if (fixed_size) lengths.insert(lengths.end(), {fixed_size - 1, fixed_size, fixed_size + 5});
  for (size_t len : lengths) {
    for (int round = 0; round < 4; ++round) {
      Bytes small(len), any(len);
      // Values 0 to 3 keep one-byte counts low enough for the counted data to fit; fully random
      // counts would mostly end as short payloads.
      for (auto& b : small) b = static_cast<uint8_t>(rng() % 4);
      for (auto& b : any) b = static_cast<uint8_t>(rng());
      out.push_back(small);
      out.push_back(any);
    }
  }
  // The first two texts are valid UTF-8, the second with a quote, a backslash and control
  // characters to escape. FF FE can never occur in UTF-8, and ED A0 80 encodes a surrogate, which
  // UTF-8 forbids.
  for (const char* text : {"h\xc3\xa9llo", "\xf0\x9f\x98\x80 \"q\" \\ \n\t\x01", "\xff\xfe", "\xed\xa0\x80"}) {
    // The leading bytes shift the text to different offsets. In kinds5 the fields before the text
    // take 1 + 2 + 2 = 5 bytes, so a lead of 5 puts the text exactly on the cstring field.
    for (size_t lead : {0, 1, 2, 3, 4, 5}) {
      Bytes b(lead, 1);
      b.insert(b.end(), text, text + std::char_traits<char>::length(text));
      b.push_back(0);
      // Read as records of a byte and a text, this tail gives 2 with an empty text, 1 with "a",
      // and a final 3 whose text is absent, which is a partial record.
      b.insert(b.end(), {2, 0, 1, 'a', 0, 3});
      out.push_back(b);
    }
  }
  return out;
}

class RenderedLayouts : public ::testing::TestWithParam<NamedLayout> {};

// Decoding serves as the reference, and the direct renderer must agree with it on status, reason
// and text, both with and without hidden entries.
TEST_P(RenderedLayouts, RenderTheTextOfTheDecodedRecord) {
  const auto& c = GetParam();
  size_t ok = 0;
  for (const Bytes& payload : samples(std::hash<std::string>{}(c.name), c.layout->fixed_size())) {
    const auto decoded = c.layout->decode(payload);
    for (bool skip_hidden : {false, true}) {
      // The output starts non-empty to check that rendering appends to it, and that a failed
      // rendering leaves it exactly as it was.
      std::string out = "prefix";
      std::string why;
      const DecodeStatus st = c.layout->render_json(payload, out, why, skip_hidden);
      ASSERT_EQ(st, decoded.status) << c.name << " payload " << tesk::nice_bytes(payload);
      if (st != DecodeStatus::Ok) {
        EXPECT_EQ(out, "prefix") << c.name;
        EXPECT_EQ(why, decoded.why) << c.name;
        continue;
      }
      ++ok;
      tesk::ordered_json record = decoded.record;
      // Hidden fields are already absent from the decoded record, but a flags object still lists
      // _SPARE, so it is removed from this copy before comparing. The lookup goes by the top-level
      // key "flags", whose value must be an object for the erase to work.
      if (skip_hidden && record.contains("flags")) record["flags"].erase("_SPARE");
      EXPECT_EQ(out, "prefix" + json_text(record)) << c.name << " payload " << tesk::nice_bytes(payload);
    }
  }
  // Without this check a layout that rejected all its samples would pass while comparing no text
  // at all.
  EXPECT_GT(ok, 0u) << c.name << ": no sample decoded";
}

INSTANTIATE_TEST_SUITE_P(EveryLayout, RenderedLayouts, ::testing::ValuesIn(all_layouts()),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "bondRecordLayout(0)" becomes "bondRecordLayout_0_". Two layout names
                           // must not become equal through this mapping. The cast is needed
                           // because isalnum is undefined for negative char values.
                           std::string n;
                           for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// A received message's payload text, rendered by its subsystem definition, is the text of the
// record `parse` gives: known definitions, unknown commands (raw payload) and short payloads alike.
TEST(RenderedPayloads, MatchTheParsedRecordForEveryReceivedDefinition) {
  codec_test::LogCapture capture;
  size_t compared = 0;
  for (const auto* def : {&rtls::rtlsDefinition(), &rtls::utilDefinition()}) {
    std::vector<std::pair<tesk::TESKTypes, uint8_t>> headers;
    for (const auto& r : def->responses())
      if (r.originator == tesk::LorimOriginator::Nwp) headers.emplace_back(r.type, r.command);
    // This relies on 0xEE staying unassigned for AsyncReq in both definitions; otherwise the raw
    // payload path is no longer reached.
    headers.emplace_back(tesk::TESKTypes::AsyncReq, uint8_t(0xEE));  // no definition: the raw payload
    for (const auto& [type, command] : headers) {
      for (const Bytes& payload : samples(command)) {
        tesk::TESKMessage m;
        m.originator = tesk::LorimOriginator::Nwp;
        m.type = type;
        m.subsystem = def->type();
        m.command = command;
        m.data = payload;
        // The capture is cleared before parsing and again before rendering, so each list of error
        // lines belongs to one call only. The parse lines must be read before the second clear.
        capture.clear();
        const std::string expected = json_text(def->parse(m));
        const auto parse_lines = capture.texts(spdlog::level::err);
        capture.clear();
        std::string out;
        def->render_payload(m, out);
        ASSERT_EQ(out, expected) << def->name() << " command " << int(command) << " payload " << tesk::nice_bytes(payload);
        EXPECT_EQ(capture.texts(spdlog::level::err), parse_lines) << "the same log lines for a short payload";
        ++compared;
      }
    }
  }
  // Each header contributes 101 payloads, so at least ten headers are needed to pass 1000. A
  // registry that lost most of its responses fails here instead of passing with little compared.
  EXPECT_GT(compared, 1000u);
}

}  // namespace

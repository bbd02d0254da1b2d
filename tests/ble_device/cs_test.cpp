// The Channel Sounding feature: its payload layouts, the bytes its commands put on the wire and
// the records it makes of the board's events, against a board the test plays on a real
// pseudo-terminal (on Windows, a socket:// port).
#include <gtest/gtest.h>

#include <filesystem>

#include "ble_device/ble_device.hpp"
#include "ble_device/ble_device_cs.hpp"
#include "tests/support/codec_support.hpp"
#include "tests/support/scripted_board.hpp"

using namespace std::chrono_literals;
using ble_device::BleDevice;
using ble_device::BleDeviceCs;
using ble_device::BleDeviceLoggingLevel;
using ble_device::ordered_json;
using codec_test::hx;
using codec_test::nice;
namespace wire = ble_device::wire;

namespace {

// ORed into the scripted board's capabilities in SetUp, which then requires cs_of to return a
// feature object.
constexpr uint32_t kCapCs = 0x10000;
// The first byte of a Channel Sounding request body; next_cs_payload checks it on the wire.
constexpr uint8_t kAppCs = 5;

struct SizeCase {
  const char* name;
  const tesk::Layout& layout;
  size_t size;
};

// Command sizes cover the payload behind the four-byte request header, while event sizes include
// the two-byte event type. So the distance event is 2 + 4 + 4 + 4 = 14 bytes, and the FAE write
// command is a two-byte handle plus a 72-byte table, 74.
TEST(CsLayouts, HaveTheirWireSizes) {
  const SizeCase cases[] = {
      {"conn handle", wire::csConnHandleCmdLayout(), 2},
      {"create config", wire::csCreateConfigCmdLayout(), 27},
      {"default settings", wire::csSetDefaultSettingsCmdLayout(), 5},
      {"write FAE table", wire::csWriteFaeTableCmdLayout(), 74},
      {"remove config", wire::csRemoveConfigCmdLayout(), 3},
      {"channel class", wire::csSetChnlClassCmdLayout(), 10},
      {"procedure params", wire::csSetProcedureParamsCmdLayout(), 26},
      {"procedure enable", wire::csProcedureEnableCmdLayout(), 4},
      {"default antenna", wire::csSetDefaultAntCmdLayout(), 1},
      {"remote caps", wire::csReadRemoteCapsLayout(), 34},
      {"config complete", wire::csConfigCompleteLayout(), 36},
      {"remote FAE table", wire::csReadRemoteFaeTableLayout(), 77},
      {"security enable", wire::csSecurityEnableCompleteLayout(), 5},
      {"procedure enable complete", wire::csProcedureEnableCompleteLayout(), 22},
      {"distance", wire::csDistanceResultsLayout(), 14},
      {"extended distance", wire::csDistanceExtendedResultsLayout(), 3407},
  };
  for (const auto& c : cases) EXPECT_EQ(c.layout.fixed_size(), c.size) << c.name;
  // A layout whose length depends on one of its own fields reports 0 as its fixed size, so 0 must
  // not be read as an empty payload.
  EXPECT_EQ(wire::csSubeventResultsLayout().fixed_size(), 0u) << "sized by its data_len";
  // Walks the enumeration itself, so an event type added there without a layout fails here by
  // name.
  for (const auto& m : wire::csEventTypeTable().members())
    EXPECT_NE(wire::csEventLayout(static_cast<uint16_t>(m.value)), nullptr) << m.name;
  // 71 is no member of the table, or the loop above would have demanded a layout for it. The
  // lookup answers such a type with null, which callers have to check.
  EXPECT_EQ(wire::csEventLayout(71), nullptr);
}

// One payload and the part of its record that matters. The wire text starts with the event type as
// two little-endian bytes, so "45 00" is event 69.
struct EventCase {
  const char* name;
  const tesk::Layout& layout;
  const char* wire;
  std::vector<std::pair<const char*, ordered_json>> expect;  // keys and values that must be in the record
};

// Each row pins down one decoding rule. With data_len 3 the trailing EE is left out of "0A:FF:01".
// FF FF reads as -1 and EC as 236 - 256 = -20, because those two fields are signed, whereas
// pwr_delta 80 stays 128 and a confidence of four FF bytes stays 4294967295. D8 D6 00 00 is
// 0xD6D8, or 55000.
TEST(CsLayouts, DecodeTheEdgeCases) {
  const EventCase cases[] = {
      {"subevent without step data", wire::csSubeventResultsLayout(),
       "45 00 01 00 02 0A 00 07 00 00 00 00 00 00 00 01 00 00 00", {{"data_len", 0}, {"data", ""}}},
      {"subevent with three step bytes", wire::csSubeventResultsLayout(),
       "45 00 01 00 02 0A 00 07 00 00 00 00 00 00 00 01 00 03 00 0A FF 01 EE",
       {{"data_len", 3}, {"data", "0A:FF:01"}, {"procedure_counter", 7}, {"start_acl_connection_event", 10}}},
      {"subevent signed fields", wire::csSubeventResultsLayout(),
       "45 00 01 00 02 0A 00 07 00 FF FF EC 00 00 00 01 00 00 00",
       {{"frequency_compensation", -1}, {"reference_power_level", -20}}},
      {"subevent continue with step data", wire::csSubeventResultsContinueLayout(),
       "46 00 01 00 02 01 00 00 01 02 02 00 AB CD",
       {{"event", 70}, {"procedure_done_status", 1}, {"num_steps_reported", 2}, {"data", "AB:CD"}}},
      {"procedure enable complete: status first", wire::csProcedureEnableCompleteLayout(),
       "44 00 0C 34 12 00 01 00 80 D8 D6 00 00 01 00 00 00 00 00 00 01 00",
       {{"status", 12}, {"conn_handle", 0x1234}, {"enable", 1}, {"pwr_delta", 128}, {"sub_event_len", 55000},
        {"procedure_count", 1}}},
      {"distance", wire::csDistanceResultsLayout(), "60 00 2C 01 00 00 03 00 00 00 FF FF FF FF",
       {{"event", 96}, {"distance", 300}, {"quality", 3}, {"confidence", 4294967295u}}},
      {"security enable", wire::csSecurityEnableCompleteLayout(), "43 00 02 00 00", {{"conn_handle", 2}, {"status", 0}}},
  };
  for (const auto& c : cases) {
    auto r = c.layout.decode(hx(c.wire));
    // A failed decode has no record worth comparing, so the test stops here with the decoder's
    // reason.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.why;
    for (const auto& [key, value] : c.expect) EXPECT_EQ(r.record.at(key), value) << c.name << " " << key;
  }
}

// The fixed part takes 19 bytes and data_len asks for 4 more, but the payload has 21 bytes in all.
// The layout has to refuse it instead of returning shortened step data.
TEST(CsLayouts, ShortSubeventDataDoesNotDecode) {
  auto r = wire::csSubeventResultsLayout().decode(hx("45 00 01 00 02 0A 00 07 00 00 00 00 00 00 00 01 00 04 00 0A FF"));
  EXPECT_FALSE(r.ok()) << "data_len 4 with two bytes left";
}

// The event spells two fields differently from the create command: ch_m_repetition and ch3c_jump
// here, channel_map_repetition and ch3C_jump there. Code that copies an event record into a
// command has to rename them.
TEST(CsLayouts, NameTheConfigurationFieldsAsTheBoardDoes) {
  tesk::Bytes b(36, 0);
  b[0] = 65;
  // The channel map starts at offset 16: six bytes of event, handle, status and config id, then
  // ten one-byte fields from state to cs_sync_phy. Its ten bytes end at 25, which puts the
  // repetition at 26.
  for (size_t i = 0; i < 10; ++i) b[16 + i] = 0xFF;
  b[26] = 1;   // ch_m_repetition
  b[29] = 2;   // ch3c_jump
  auto r = wire::csConfigCompleteLayout().decode(b);
  ASSERT_TRUE(r.ok());
  // ordered_json iterates in insertion order, so comparing the key list catches a moved field as
  // well as a renamed one.
  std::vector<std::string> keys;
  for (auto it = r.record.begin(); it != r.record.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want{"event", "conn_handle", "status", "config_id", "state", "main_mode", "sub_mode",
                                      "main_mode_min_steps", "main_mode_max_steps", "main_mode_repetition",
                                      "mode_zero_steps", "role", "rtt_type", "cs_sync_phy", "channel_map",
                                      "ch_m_repetition", "ch_sel", "ch3c_shape", "ch3c_jump", "rfu0", "t_ip1", "t_ip2",
                                      "t_fcs", "t_pm", "rfu"};
  EXPECT_EQ(keys, want);
  // The map becomes an array of numbers, unlike the step data of a subevent, which becomes
  // colon-separated hex text.
  EXPECT_EQ(r.record["channel_map"], ordered_json(std::vector<int>(10, 255)));
  EXPECT_EQ(r.record["ch_m_repetition"], 1);
  EXPECT_EQ(r.record["ch3c_jump"], 2);
}

// Marks single bytes in a zeroed payload at computed offsets, so a field of the wrong width shifts
// the later marks and shows up in the values. The names mix camel case with plain lower case and
// have to stay that way for readers of the record.
TEST(CsLayouts, ExtendedDistanceKeepsItsMixedNamesAndArrays) {
  tesk::Bytes b(3407, 0);
  b[0] = 97;
  b[2] = 0;                       // status
  // Little-endian: 0x2C + 0x01 * 256 = 44 + 256 = 300.
  b[3] = 0x2C, b[4] = 0x01;       // distance 300
  b[15] = 2;                      // numMpc
  b[17] = 0x10;                   // distanceMusic[0] = 16
  // The elements are four bytes wide, so index 3 lies 12 bytes after the start of the array at 33.
  b[33 + 12] = 0x01;              // distanceNN[3] = 1
  // These elements are two bytes wide, so index 1 lies 2 bytes in. FF FF must come out as 65535,
  // not -1.
  b[49 + 2] = 0xFF, b[49 + 3] = 0xFF;  // numMpcPaths[1] = 65535
  b[89] = 7;                      // modeZeroStepsInit[0]
  // 2207 + 1199 = 3406, the last index of the payload, so this mark also proves that the fields
  // fill the layout exactly.
  b[2207 + 1199] = 9;             // last byte of stepsDataRemote
  auto r = wire::csDistanceExtendedResultsLayout().decode(b);
  ASSERT_TRUE(r.ok()) << r.why;
  std::vector<std::string> keys;
  for (auto it = r.record.begin(); it != r.record.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want{"event", "status", "distance", "quality", "confidence", "numMpc", "distanceMusic",
                                      "distanceNN", "numMpcPaths", "qualityPaths", "confidencePaths",
                                      "modeZeroStepsInit", "modeZeroStepsRef", "permutationIndexLocal",
                                      "stepsDataLocal", "permutationIndexRemote", "stepsDataRemote"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(r.record["distance"], 300);
  EXPECT_EQ(r.record["numMpc"], 2);
  EXPECT_EQ(r.record["distanceMusic"], ordered_json({16, 0, 0, 0}));
  EXPECT_EQ(r.record["distanceNN"], ordered_json({0, 0, 0, 1}));
  EXPECT_EQ(r.record["numMpcPaths"], ordered_json({0, 65535, 0, 0}));
  // The six arrays add up to 3318 bytes, which together with the 89 bytes before them gives 3407.
  const std::pair<const char*, size_t> lengths[] = {{"modeZeroStepsInit", 480}, {"modeZeroStepsRef", 288},
                                                    {"permutationIndexLocal", 75}, {"stepsDataLocal", 1200},
                                                    {"permutationIndexRemote", 75}, {"stepsDataRemote", 1200}};
  for (const auto& [key, n] : lengths) EXPECT_EQ(r.record[key].size(), n) << key;
  EXPECT_EQ(r.record["modeZeroStepsInit"][0], 7);
  EXPECT_EQ(r.record["stepsDataRemote"][1199], 9);
  // Decoding must lose nothing: re-encoding the record has to rebuild the marked bytes and the
  // zeros between them.
  EXPECT_EQ(nice(wire::csDistanceExtendedResultsLayout().encode(r.record)), nice(b)) << "encodes back to the same bytes";
}

// The record of every field of the create layout, as the car-access setup sends it.
ordered_json config_params() {
  // The keys are those the create command looks up, including the capital C in ch3C_jump. They
  // fill 27 bytes: a two-byte handle, eleven single bytes, the ten-byte map and four more single
  // bytes.
  return ordered_json{{"conn_handle", 0},       {"config_id", 0},        {"create_context", 1},
                      {"main_mode", 3},         {"sub_mode", 255},       {"main_mode_min_steps", 0},
                      {"main_mode_max_steps", 0}, {"main_mode_repetition", 0}, {"mode_zero_steps", 3},
                      {"role", 0},              {"rtt_type", 0},         {"cs_sync_phy", 1},
                      {"channel_map", std::vector<int>(10, 255)}, {"channel_map_repetition", 1},
                      {"ch_sel", 0},            {"ch3c_shape", 0},       {"ch3C_jump", 0}};
}

ordered_json procedure_params() {
  // Encodes to 26 bytes. The two sub-event lengths take four bytes each, so 55000 goes out as D8
  // D6 00 00, while the duration takes two and 65535 is its largest value.
  return ordered_json{{"conn_handle", 0},           {"config_id", 0},           {"max_procedure_duration", 65535},
                      {"min_procedure_interval", 0}, {"max_procedure_interval", 0}, {"max_procedure_count", 1},
                      {"min_sub_event_length", 55000}, {"max_sub_event_length", 55000}, {"aci", 0},
                      {"phy", 1},                   {"tx_power_delta", 128},    {"preferred_peer_antenna", 1},
                      {"snr_ctrl_i", 255},          {"snr_ctrl_r", 255},        {"enable", 0}};
}

// A board with the CS capability played by the test, opened by a real device.
class CsDevice : public ::testing::Test {
 protected:
  // The board has to exist first because the device opens its port. A fatal failure here keeps the
  // test body from running with a null cs_, and gtest still calls TearDown.
  void SetUp() override {
    korvane::test::BoardIdentity id;
    id.capabilities = kCapCs | 0x2000;
    board_ = std::make_unique<korvane::test::ScriptedBoard>(id);
    device_ = std::make_unique<BleDevice>(board_->port(), std::filesystem::temp_directory_path() / "unused.txt",
                                          BleDeviceLoggingLevel::NONE, std::nullopt, 100, true, 50, 0.2);
    ASSERT_TRUE(device_->initialize());
    cs_ = ble_device::cs_of(*device_);
    ASSERT_NE(cs_, nullptr);
  }
  void TearDown() override { device_->done(); }

  // The payload of the next NWP request the board receives, after checking its header.
  std::string next_cs_payload(uint8_t cmd) {
    const size_t want = seen_ + 1;
    while (true) {
      // The text returned when the wait gives up can't equal a hex payload, so a command that was
      // never sent fails in the caller's comparison.
      if (!board_->wait_received(want, 3s)) return "(nothing sent)";
      auto all = board_->received();
      // seen_ is a position in the board's whole list of received messages. It moves past skipped
      // messages too, so a later call goes on where this one stopped.
      for (; seen_ < all.size(); ++seen_) {
        const auto& m = all[seen_];
        // Drops other traffic, and bodies too short for the four header bytes read below.
        if (m.subsystem != rtls::kRtlsSubsystem || m.command != 144 || m.data.size() < 4) continue;
        // Returning from inside the loop skips its increment, so the message is marked as consumed
        // here; otherwise the next call would return it again.
        ++seen_;
        EXPECT_EQ(m.data[0], kAppCs);
        EXPECT_EQ(m.data[1], cmd);
        // The length is little-endian and counts only the bytes after the header, hence the
        // comparison with size() - 4.
        const size_t len = m.data[2] | (m.data[3] << 8);
        EXPECT_EQ(len, m.data.size() - 4) << "length field matches the data";
        return nice(tesk::Bytes(m.data.begin() + 4, m.data.end()));
      }
    }
  }
  // Passes over the requests that initialisation sent, so that the next payload belongs to the
  // test's own command.
  void skip_sent_so_far() { seen_ = board_->received().size(); }

  // Members are destroyed in reverse order, so the device goes away before the board whose port it
  // has open.
  std::unique_ptr<korvane::test::ScriptedBoard> board_;
  std::unique_ptr<BleDevice> device_;
  // Not owned: it comes from cs_of on device_ and is used only while that device exists.
  BleDeviceCs* cs_ = nullptr;
  size_t seen_ = 0;
};

// Sends each command and compares its command byte and payload. Commands called without arguments
// pin their defaults too, so changing a default changes the expected bytes here.
TEST_F(CsDevice, CommandsPutTheirPayloadsOnTheWire) {
  skip_sent_so_far();
  struct Case {
    const char* name;
    std::function<void()> send;
    uint8_t cmd;
    std::string payload;
  };
  const std::string zeros72 = nice(tesk::Bytes(72, 0));
  // Handles go out low byte first: 0x0102 becomes 02:01. The local capabilities request has no
  // payload at all, so its length field must be 0.
  const Case cases[] = {
      {"local caps", [&] { cs_->read_local_supported_capabilities(); }, 0, ""},
      {"remote caps", [&] { cs_->read_remote_supported_capabilities(0x0102); }, 1, "02:01"},
      {"create config", [&] { cs_->create_config(config_params()); }, 2,
       "00:00:00:01:03:FF:00:00:00:03:00:00:01:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:01:00:00:00"},
      {"security enable", [&] { cs_->security_enable(); }, 3, "00:00"},
      {"default settings", [&] { cs_->set_default_settings(); }, 4, "00:00:03:01:00"},
      {"default settings, tx power 10", [&] { cs_->set_default_settings(3, 3, 1, 10); }, 4, "03:00:03:01:0A"},
      {"read FAE table", [&] { cs_->read_remote_fae_table(7); }, 5, "07:00"},
      {"write FAE table", [&] { cs_->write_remote_fae_table(); }, 6, "00:00:" + zeros72},
      {"remove config", [&] { cs_->remove_config(); }, 7, "00:00:00"},
      {"channel class", [&] { cs_->set_channel_classification(); }, 8, "00:00:00:00:00:00:00:00:00:00"},
      {"procedure params", [&] { cs_->set_procedure_params(procedure_params()); }, 9,
       "00:00:00:FF:FF:00:00:00:00:01:00:D8:D6:00:00:D8:D6:00:00:00:01:80:01:FF:FF:00"},
      {"procedure enable", [&] { cs_->procedure_enable(); }, 10, "00:00:00:01"},
      {"default antenna", [&] { cs_->set_default_antenna(2); }, 11, "02"},
  };
  for (const auto& c : cases) {
    // Reading each payload before the next send ties a mismatch to its own case.
    c.send();
    EXPECT_EQ(next_cs_payload(c.cmd), c.payload) << c.name;
  }
}

// A record has to be checked completely before it is written to the port, so a bad one leaves no
// partial request behind.
TEST_F(CsDevice, BadParameterRecordsFailBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void()> send;
  };
  // Takes the record by value, so each case edits a copy of its own.
  auto without = [](ordered_json r, const char* key) {
    r.erase(key);
    return r;
  };
  // Overwrites an existing key or appends a new one, which lets a case put in a wrong name as well
  // as a wrong value.
  auto with = [](ordered_json r, const char* key, ordered_json v) {
    r[key] = std::move(v);
    return r;
  };
  // The rows cover missing keys, a key in the event's spelling, arrays one element short or too
  // long, and numbers outside an unsigned field: 65536 is one more than two bytes can hold, and -1
  // has no unsigned form.
  const Case cases[] = {
      {"create config without ch3C_jump", [&] { cs_->create_config(without(config_params(), "ch3C_jump")); }},
      {"create config with the event's ch3c_jump name",
       [&] { cs_->create_config(with(without(config_params(), "ch3C_jump"), "ch3c_jump", 0)); }},
      {"create config with a 9-byte channel map",
       [&] { cs_->create_config(with(config_params(), "channel_map", std::vector<int>(9, 255))); }},
      {"procedure params without enable", [&] { cs_->set_procedure_params(without(procedure_params(), "enable")); }},
      {"procedure params with a negative aci", [&] { cs_->set_procedure_params(with(procedure_params(), "aci", -1)); }},
      {"procedure params with a too wide duration",
       [&] { cs_->set_procedure_params(with(procedure_params(), "max_procedure_duration", 65536)); }},
      {"channel class of 11 bytes", [&] { cs_->set_channel_classification(ordered_json(std::vector<int>(11, 0))); }},
      {"FAE table of 71 bytes", [&] { cs_->write_remote_fae_table(0, ordered_json(std::vector<int>(71, 0))); }},
      {"negative handle", [&] { cs_->procedure_enable(-1); }},
  };
  skip_sent_so_far();
  for (const auto& c : cases) EXPECT_THROW(c.send(), tesk::BuildError) << c.name;
  cs_->set_default_antenna(0);  // a marker: the next request the board sees must be this one
  EXPECT_EQ(next_cs_payload(11), "00");
  auto extra = config_params();
  extra["unused"] = "ignored";
  cs_->create_config(extra);
  // The text has two digits and a colon for each of the 27 bytes, without the last colon: 27 * 3 -
  // 1 = 80 characters.
  EXPECT_EQ(next_cs_payload(2).size(), 27u * 3 - 1) << "other keys of the record are ignored";
}

// The board passes the event type separately, so these payloads lack the two type bytes that the
// layout tests include. The waits select by type, and the feature's counter must have counted both
// events.
TEST_F(CsDevice, EventsBecomeRecordsCountedByTheFeature) {
  board_->send_nwp_event(69, hx("01 00 00 0A 00 07 00 FF FF EC 01 00 00 01 02 03 00 0A FF 01"));
  board_->send_nwp_event(96, hx("2C 01 00 00 03 00 00 00 50 00 00 00"));
  auto sub = device_->wait_for_event(69, 5);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->at("frequency_compensation"), -1);
  EXPECT_EQ(sub->at("reference_power_level"), -20);
  EXPECT_EQ(sub->at("data"), "0A:FF:01");
  auto dist = device_->wait_for_event(96, 5);
  ASSERT_TRUE(dist);
  EXPECT_EQ(korvane::json_text(*dist), R"({"event": 96, "distance": 300, "quality": 3, "confidence": 80})");
  EXPECT_EQ(cs_->events_counter().get_event_count(96), 1u);
  EXPECT_EQ(cs_->events_counter().get_event_count(69), 1u);

  // 3405 is the 3407-byte layout without its two type bytes. That also moves distance from offset
  // 3 to offset 1.
  tesk::Bytes extended(3405, 0);
  extended[1] = 0x2C, extended[2] = 0x01;
  board_->send_nwp_event(97, extended);
  // Waits through the feature here, where the waits above went through the device; both have to
  // deliver the decoded record.
  auto ext = cs_->wait_for_event(97, 5);
  ASSERT_TRUE(ext) << "a 3407-byte payload arrives as one frame";
  EXPECT_EQ(ext->at("distance"), 300);
  EXPECT_EQ(ext->at("stepsDataRemote").size(), 1200u);
}

}  // namespace

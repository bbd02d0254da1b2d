// Pairing, car-access server and ranging requester through the device API, against simulated
// boards: the bytes each command puts on the wire, the records of each event, and whole sessions.
#include <gtest/gtest.h>

#include <fstream>

#include "ble_device/ble_device.hpp"
#include "tests/ble_device/linked_boards.hpp"
#include "tests/support/sim_process.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;
using ble_device::BleDevice;
using ble_device::BleDeviceLoggingLevel;
using ble_device::Bond;
using ble_device::BondReadTypes;
using korvane::ordered_json;
using korvane::test::TempDir;
using korvane::test::SimProcess;
using korvane::test::kLinkEstablished;

namespace {

// Drives the device API against simulator processes and compares what each side saw. In most
// single-board tests OneBoard joins one BleDevice to one simulated board: commands leave through
// the device and are read back with received(), while events go in through inject() and come out
// of wait_for_event(). Requests and events pile up over a test, so the tests keep running totals
// and wait for the next number rather than for "an" answer. The two-board tests let a key and a
// car talk to each other, and the last test hands messages to BleDevicePairing directly, with no
// board.
constexpr int64_t kStateStarted = 12, kStateComplete = 13, kStateEncrypted = 14, kBondSaved = 15;
constexpr int64_t kMaxCharCfg = 144, kReadBond = 145, kWriteBond = 146, kLocalOob = 147;
constexpr int64_t kCccUpdate = 128, kIndicationCnf = 129, kLongWriteDone = 130;
constexpr int64_t kDataReady = 160, kRreqStatus = 161;

// One board offering every feature of these tests.
struct OneBoard {
  // The steps depend on each other: the scenario file must exist before the simulator starts, and
  // the simulator must run before its pty can be handed to the device.
  OneBoard() {
    auto file = dir.path / "scenario.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the simulator is given its path.
    std::ofstream(file) << R"({"boards": [{"name": "b", "capabilities": ["RTLS_CAP_PERIPHERAL", "RTLS_CAP_CONNECTION",
        "RTLS_CAP_PAIRING", "RTLS_CAP_CA_SERVER", "RTLS_CAP_RREQ"]}]})";
    sim = std::make_unique<SimProcess>(std::vector<std::string>{"--scenario", file.string()});
    device = std::make_unique<BleDevice>(sim->pty("b"), dir.path / "dev.txt", BleDeviceLoggingLevel::NONE);
    // gtest's ASSERT macros cannot be used in a constructor, so a failed start is reported by
    // throwing, which also keeps the test body from running.
    if (!device->initialize()) throw std::runtime_error("board not initialised");
  }
  // The NWP request bodies the board received, as "AA:BB" texts, oldest first.
  std::vector<std::string> received() const {
    // A good answer is "ok " followed by a JSON array of strings; the three-character prefix is
    // cut off before parsing. Another answer becomes the exception text.
    auto answer = sim->control("b", "received");
    if (answer.rfind("ok ", 0) != 0) throw std::runtime_error(answer);
    return nlohmann::json::parse(answer.substr(3)).get<std::vector<std::string>>();
  }
  // Waits until the board has received `count` requests and returns the last.
  std::string last_received(size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto r = received();
      // This is the newest request, not necessarily number `count`. The two agree as long as the
      // caller waits for each request before sending another.
      if (r.size() >= count) return r.back();
      if (std::chrono::steady_clock::now() > deadline) return "<none>";
      std::this_thread::sleep_for(20ms);
    }
  }
  // Makes the board emit an event. The type is written in decimal and kept apart from the data, so
  // `hex` holds just the bytes after the event field; when it is empty the argument is left out.
  void inject(int64_t type, const std::string& hex = "") const {
    auto answer = sim->control("b", "event " + std::to_string(type) + (hex.empty() ? "" : " " + hex));
    if (answer != "ok") throw std::runtime_error(answer);
  }

  // Members are destroyed in reverse order: the device goes first, then the simulator it talks to,
  // and last the directory holding both their files. Reordering the fields would change that.
  TempDir dir{"korvane-pairtest"};
  std::unique_ptr<SimProcess> sim;
  std::unique_ptr<BleDevice> device;
};

std::string hex(const std::vector<uint8_t>& b) { return tesk::nice_bytes(b); }
// Gives n consecutive byte values starting at `from`, wrapping past 0xFF: seq(3, 0xFF) is FF 00
// 01.
std::vector<uint8_t> seq(size_t n, uint8_t from) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(from + i);
  return v;
}
std::string zeros(size_t n) { return hex(std::vector<uint8_t>(n, 0)); }

// Each key and random field starts at its own value (local LTK A0, peer LTK B0, IRK C0, SRK D0),
// so two swapped fields show up in a comparison. The count n sets only the length of char_cfg,
// three bytes per configuration: 12 bytes, 40 to 4B, for n = 4.
Bond sample_bond(size_t n) {
  Bond b;
  b.peer_address = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  b.peer_address_type = 1;
  b.state_flags = 3;
  b.local_ltk = seq(16, 0xA0);
  b.local_div = 0x1234;
  b.local_rand = seq(8, 0x10);
  b.local_key_size = 16;
  b.peer_ltk = seq(16, 0xB0);
  b.peer_div = 0x5678;
  b.peer_rand = seq(8, 0x20);
  b.peer_key_size = 16;
  b.irk = seq(16, 0xC0);
  b.srk = seq(16, 0xD0);
  b.sign_count = 0x01020304;
  b.char_cfg = seq(3 * n, 0x40);
  return b;
}

// The bond record bytes of sample_bond(n), in wire order.
std::vector<uint8_t> sample_bond_bytes(size_t n) {
  // Builds the bytes by hand rather than through the layouts under test, so an error there cannot
  // cancel itself out. Fixed part: 8 bytes of address, type and flags, 27 for each side's keys, 32
  // for IRK and SRK and 4 for the counter, 98 in all.
  const Bond b = sample_bond(n);
  std::vector<uint8_t> out = b.peer_address;
  out.push_back(b.peer_address_type);
  out.push_back(b.state_flags);
  auto add = [&](const std::vector<uint8_t>& v) { out.insert(out.end(), v.begin(), v.end()); };
  // Low byte first: 0x1234 goes out as 34 12.
  auto add16 = [&](uint16_t v) { out.push_back(uint8_t(v)), out.push_back(uint8_t(v >> 8)); };
  add(b.local_ltk), add16(b.local_div), add(b.local_rand), out.push_back(b.local_key_size);
  add(b.peer_ltk), add16(b.peer_div), add(b.peer_rand), out.push_back(b.peer_key_size);
  add(b.irk), add(b.srk);
  // Four bytes, low byte first, at offsets 94 to 97: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(b.sign_count >> (8 * i)));
  add(b.char_cfg);
  return out;
}

}  // namespace

// Each expected body is two command bytes, a two-byte payload length with the low byte first, then
// the payload. In 03:01:08:00 the length is 8: one mode byte, six address bytes and one address
// type.
TEST(PairingCommands, BytesOnTheWire) {
  OneBoard b;
  auto& pairing = b.device->pairing();
  auto& ca = b.device->ca_server();
  auto& rreq = b.device->rreq();
  // The board may already hold requests from initialisation, so counting starts from what is there
  // now.
  size_t sent = b.received().size();
  struct Case {
    const char* name;
    std::function<void()> send;
    std::string body;
  };
  // The order of the cases matters: rreq.start() is repeated after enable and after
  // get_ranging_data to show that its payload stays empty and picks up nothing from the command
  // before. The remote OOB case has length 0x22, 34 bytes: a two-byte handle and two 16-byte
  // values that default to zeros.
  const Case cases[] = {
      {"get_max_num_char_cfg", [&] { pairing.get_max_num_char_cfg(); }, "03:00:00:00"},
      {"read_bond_by_index", [&] { pairing.read_bond_from_nv(BondReadTypes::READ_BOND_BY_INDEX, std::vector<uint8_t>(6, 0)); },
       "03:01:08:00:01:00:00:00:00:00:00:00"},
      {"read_bond_by_address",
       [&] { pairing.read_bond_from_nv(BondReadTypes::READ_BOND_BY_ADDRESS, seq(6, 1), 1); },
       "03:01:08:00:00:01:02:03:04:05:06:01"},
      {"set_oob_enable_defaults", [&] { pairing.set_oob_enable(); }, "03:03:03:00:00:00:00"},
      {"set_oob_enable", [&] { pairing.set_oob_enable(0x0102, 1); }, "03:03:03:00:02:01:01"},
      {"set_remote_oob_data_handle_1", [&] { pairing.set_remote_oob_data(1); }, "03:04:22:00:01:00:" + zeros(32)},
      {"get_local_oob_data", [&] { pairing.get_local_oob_data(2); }, "03:05:02:00:02:00"},
      {"send_indication", [&] { ca.send_indication(5); }, "0A:00:02:00:05:00"},
      {"rreq_start", [&] { rreq.start(); }, "0B:00:00:00"},
      {"rreq_enable_1_2", [&] { rreq.enable(1, 2); }, "0B:01:03:00:01:00:02"},
      {"rreq_start_after_enable", [&] { rreq.start(); }, "0B:00:00:00"},
      {"rreq_get_ranging_data", [&] { rreq.get_ranging_data(1, 0x0203); }, "0B:03:04:00:01:00:03:02"},
      {"rreq_start_after_get", [&] { rreq.start(); }, "0B:00:00:00"},
      {"rreq_disable", [&] { rreq.disable(7); }, "0B:02:02:00:07:00"},
      {"rreq_enable_defaults", [&] { rreq.enable(); }, "0B:01:03:00:00:00:00"},
  };
  for (const auto& c : cases) {
    c.send();
    // Waiting here before the next case is sent makes the last request received the one this case
    // caused.
    EXPECT_EQ(b.last_received(++sent), c.body) << c.name;
  }
  // Both values are one byte short, five of six address bytes and 15 of 16 confirm bytes, and must
  // be refused while the request is built.
  EXPECT_THROW(pairing.read_bond_from_nv(BondReadTypes::READ_BOND_BY_INDEX, seq(5, 0)), tesk::BuildError);
  EXPECT_THROW(pairing.set_remote_oob_data(0, seq(15, 0)), tesk::BuildError);
  EXPECT_EQ(b.received().size(), sent) << "nothing is sent for a value that does not fit";
}

// Checks that the board's reported number of characteristic configurations, taken from the event
// and not from the command, decides how long a written bond must be.
TEST(PairingCommands, BondWritesAreSizedByTheLatestCount) {
  OneBoard b;
  auto& pairing = b.device->pairing();
  size_t sent = b.received().size();
  // At 0 configurations a bond is the fixed 98 bytes and char_cfg must be empty.
  pairing.write_bond_to_nv(sample_bond(0));
  // Length 0x62 is 98, the record without any configuration.
  EXPECT_EQ(b.last_received(++sent), "03:02:62:00:" + hex(sample_bond_bytes(0)));
  // With the count still 0, twelve bytes of char_cfg do not fit.
  EXPECT_THROW(pairing.write_bond_to_nv(sample_bond(4)), tesk::BuildError);

  pairing.get_max_num_char_cfg();  // the simulated board has 4
  // The count changes when the event arrives, so writing a four-configuration bond before this
  // wait could still be refused.
  ASSERT_TRUE(pairing.wait_for_event(kMaxCharCfg, 10));
  // Accounts for the count request, whose body is not checked here; without it the next
  // last_received() could return too early.
  ++sent;
  EXPECT_EQ(pairing.max_num_char_cfg(), 4u);
  pairing.write_bond_to_nv(sample_bond(4));
  const std::string body = b.last_received(++sent);
  EXPECT_EQ(body, "03:02:6E:00:" + hex(sample_bond_bytes(4))) << "110 bytes of payload with n = 4";
  // Four header bytes come before the payload; 98 + 3 * 4 gives 110.
  EXPECT_EQ(tesk::parse_nice_bytes(body)->size(), 4u + 110u);
  ASSERT_TRUE(pairing.wait_for_event(kWriteBond, 10)) << "the board answers the write";

  // A second count event changes the next write.
  b.inject(kMaxCharCfg, "02");
  // The third argument is the total number of such events to wait for. With a 1 the first event
  // would already satisfy it, and the new count might not be in force yet.
  ASSERT_TRUE(pairing.wait_for_event(kMaxCharCfg, 10, 2));
  EXPECT_EQ(pairing.max_num_char_cfg(), 2u);
  EXPECT_THROW(pairing.write_bond_to_nv(sample_bond(4)), tesk::BuildError);
  pairing.write_bond_to_nv(sample_bond(2));
  // Two configurations: 98 + 3 * 2 = 104 bytes.
  EXPECT_EQ(tesk::parse_nice_bytes(b.last_received(++sent))->size(), 4u + 104u);

  // The same command also takes a bond as named values, which makes it possible to leave fields
  // out.
  ordered_json named = sample_bond(2).values();
  named.erase("sign_count");
  pairing.write_bond_to_nv(named);
  auto with_zero = sample_bond_bytes(2);
  // Offsets 94 to 97 hold sign_count in the record, just before char_cfg.
  std::fill(with_zero.begin() + 94, with_zero.begin() + 98, 0);
  EXPECT_EQ(b.last_received(++sent), "03:02:68:00:" + hex(with_zero)) << "sign_count defaults to 0";
  named.erase("irk");
  EXPECT_THROW(pairing.write_bond_to_nv(named), tesk::BuildError) << "every other field must be given";

  pairing.get_max_num_char_cfg();
  EXPECT_EQ(b.last_received(++sent), "03:00:00:00") << "still an empty payload after bond traffic";
}

// Injects events with chosen bytes and follows them into the parsed records, the per-type
// counters, the event lists and the pairing history, which each take in a different set of events.
TEST(PairingEvents, RecordsSizesAndHistory) {
  OneBoard b;
  auto& pairing = b.device->pairing();
  // Sent first because a read-bond event is parsed with the latest count; four configurations
  // match the bond injected below.
  b.inject(kMaxCharCfg, "04");
  ASSERT_TRUE(pairing.wait_for_event(kMaxCharCfg, 10));
  EXPECT_TRUE(pairing.pairing_history().empty()) << "the count is no pairing record";

  const auto bond4 = sample_bond_bytes(4);
  ASSERT_EQ(2 + bond4.size(), 112u) << "a read-bond event of 112 bytes with the event field";
  b.inject(kReadBond, hex(bond4));
  auto record = pairing.wait_for_event(kReadBond, 10);
  ASSERT_TRUE(record);
  // Collects the keys in iteration order, which ordered_json keeps as inserted, so the comparison
  // covers the order of the fields as well as their names.
  std::vector<std::string> keys;
  for (auto it = record->begin(); it != record->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "peer_address", "peer_address_type", "state_flags", "local_ltk",
                                            "local_div", "local_rand", "local_key_size", "peer_ltk", "peer_div",
                                            "peer_rand", "peer_key_size", "irk", "srk", "sign_count", "char_cfg"}));
  EXPECT_EQ((*record)["event"], kReadBond);
  EXPECT_EQ((*record)["peer_address"], ordered_json({0x11, 0x22, 0x33, 0x44, 0x55, 0x66})) << "wire order";
  EXPECT_EQ((*record)["peer_address_type"], "BOND_PEER_ADDRESS_RANDOM_OR_RANDOM_ID");
  EXPECT_EQ((*record)["local_ltk"], ordered_json(seq(16, 0xA0)));
  EXPECT_EQ((*record)["local_div"], 0x1234);
  EXPECT_EQ((*record)["sign_count"], 0x01020304);
  EXPECT_EQ((*record)["char_cfg"].size(), 12u);
  EXPECT_EQ(pairing.last_pairing_record(), record);

  // A second count changes the size the next read is parsed with; extra bytes are ignored.
  b.inject(kMaxCharCfg, "01");
  ASSERT_TRUE(pairing.wait_for_event(kMaxCharCfg, 10, 2));
  b.inject(kReadBond, hex(bond4));
  auto shorter = pairing.wait_for_event(kReadBond, 10, 2);
  ASSERT_TRUE(shorter);
  // With a count of 1 the record ends after 98 + 3 = 101 bytes, so only the first three of the
  // twelve char_cfg bytes are taken.
  EXPECT_EQ((*shorter)["char_cfg"], ordered_json({0x40, 0x41, 0x42}));

  // Too short for its record: an unknown event, not counted, and the receiver goes on.
  b.inject(kReadBond, hex(std::vector<uint8_t>(bond4.begin(), bond4.begin() + 90)));
  b.inject(kStateStarted, "00:00:00:00");
  b.inject(kStateComplete, "01:00:01:00");
  b.inject(kStateEncrypted, "01:00:02:00");
  b.inject(kBondSaved, "01:00:03:05");
  b.inject(kWriteBond, "00");
  // The connection handle 2, low byte first, followed by 16 confirm and 16 random bytes.
  std::vector<uint8_t> oob{0x02, 0x00};
  auto confirm = seq(16, 0x60), random = seq(16, 0x70);
  oob.insert(oob.end(), confirm.begin(), confirm.end());
  oob.insert(oob.end(), random.begin(), random.end());
  b.inject(kLocalOob, hex(oob));
  // This event was injected last. Once it has been seen, the events sent before it are expected to
  // have been handled, so the checks below need no waits of their own.
  auto local = pairing.wait_for_event(kLocalOob, 10);
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, (ordered_json{{"event", kLocalOob}, {"connection_handle", 2}, {"oob_confirm", confirm},
                                  {"oob_random", random}}));
  EXPECT_EQ(pairing.events_counter().get_event_count(kReadBond), 2u) << "the short read is not counted";
  // A short event is filed under its own type in the unknown list, so the loop looks for the
  // read-bond code there.
  bool short_is_unknown = false;
  for (const auto& e : b.device->unknown_event_list().entries()) short_is_unknown |= e.event_type == kReadBond;
  EXPECT_TRUE(short_is_unknown);
  EXPECT_EQ(pairing.events_counter().get_event_count(kStateStarted), 1u);
  EXPECT_EQ(pairing.events_counter().get_event_count(kWriteBond), 1u);
  EXPECT_EQ(pairing.events_counter().get_event(kStateStarted).last_data, "00:00:00:00") << "no layout: data text";
  EXPECT_EQ(pairing.events_counter().get_event(kWriteBond).last_data, "00");
  EXPECT_TRUE(b.device->all_event_list().is_event_in_list(kStateStarted));
  EXPECT_TRUE(b.device->all_event_list().is_event_in_list(kWriteBond));

  std::vector<int64_t> history;
  for (const auto& r : pairing.pairing_history()) history.push_back(r["event"].get<int64_t>());
  // The two good reads come first and the short one leaves no entry; the others follow in the
  // order of injection.
  EXPECT_EQ(history, (std::vector<int64_t>{kReadBond, kReadBond, kStateComplete, kStateEncrypted, kBondSaved, kLocalOob}))
      << "started and write-bond events never enter the history";
  // Data 01:00:03:05 splits into handle 1, state 3 and status 5.
  EXPECT_EQ(pairing.events_counter().get_event(kBondSaved).last_data,
            (ordered_json{{"event", kBondSaved}, {"connection_handle", 1}, {"state", 3}, {"status", 5}}));
  EXPECT_EQ(pairing.last_pairing_record(), local);
}

TEST(CaServerAndRangingRequesterEvents, Records) {
  OneBoard b;
  auto& ca = b.device->ca_server();
  auto& rreq = b.device->rreq();
  // `feature` is the object expected to deliver the event, `data` the bytes after the event field,
  // and `record` the full result including the event code.
  struct Case {
    ble_device::BleDeviceBasic* feature;
    int64_t type;
    const char* data;
    ordered_json record;
  };
  // Some cases carry more bytes than their record uses: the FF after the confirmation status and
  // the fourth data byte 0D, beyond a data_len of 3, are dropped. Counters are low byte first, so
  // 07:01 is 0x0107. A status with a known name appears as text, while 9 stays a number.
  const Case cases[] = {
      {&ca, kCccUpdate, "01:00:02:00", {{"event", kCccUpdate}, {"connection_handle", 1}, {"ccc_value", 2}}},
      {&ca, kIndicationCnf, "01:00:00:FF", {{"event", kIndicationCnf}, {"connection_handle", 1}, {"status", 0}}},
      {&ca, kLongWriteDone, "03:00:03:00:0A:0B:0C:0D",
       {{"event", kLongWriteDone}, {"connection_handle", 3}, {"data_len", 3}, {"data", {10, 11, 12}}}},
      {&rreq, kDataReady, "01:00:07:01", {{"event", kDataReady}, {"conn_handle", 1}, {"ranging_counter", 0x0107}}},
      {&rreq, kRreqStatus, "01:00:05:00",
       {{"event", kRreqStatus}, {"conn_handle", 1}, {"status", "RREQ_STATUS_NO_RECORDS"}, {"statusDataLen", 0},
        {"statusData", ordered_json::array()}}},
      {&rreq, kRreqStatus, "02:00:09:02:AA:BB",
       {{"event", kRreqStatus}, {"conn_handle", 2}, {"status", 9}, {"statusDataLen", 2}, {"statusData", {0xAA, 0xBB}}}},
  };
  for (const auto& c : cases) {
    // The status event occurs twice in the table, so each case waits for one more than has been
    // counted so far; otherwise the second could be given the first one's record.
    const size_t before = c.feature->events_counter().get_event_count(c.type);
    b.inject(c.type, c.data);
    auto record = c.feature->wait_for_event(c.type, 10, before + 1);
    ASSERT_TRUE(record) << c.type << " " << c.data;
    EXPECT_EQ(*record, c.record) << c.type << " " << c.data;
  }
  // An event shorter than its layout still leaves the receiver running.
  b.inject(kLongWriteDone, "01:00:05:00:01");
  b.inject(kCccUpdate, "04:00:01:00");
  // The table already produced one CCC event, so this is the second; handle 4 confirms that it is
  // the new one.
  auto after = ca.wait_for_event(kCccUpdate, 10, 2);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["connection_handle"], 4);
}

// Two simulated boards: the key advertises, the car connects; the key pairs and bonds on its own,
// keeps the bond across a reset, and serves OOB data and car-access indications; the car's
// ranging requester reports data ready after each ranging procedure.
TEST(SimulatedBoards, PairingBondsCarAccessAndRanging) {
  SimProcess sim({"--boards", "key,car"});
  TempDir dir{"korvane-pairtest"};
  BleDevice key(sim.pty("key"), dir.path / "key.txt", BleDeviceLoggingLevel::NONE);
  BleDevice car(sim.pty("car"), dir.path / "car.txt", BleDeviceLoggingLevel::NONE);
  // Both ends are initialised before either radio role starts, and the key advertises before the
  // car connects.
  ASSERT_TRUE(key.initialize());
  ASSERT_TRUE(car.initialize());
  key.peripheral().start_advertising();
  car.central().connect();
  auto linked = key.wait_for_event(kLinkEstablished, 10);
  ASSERT_TRUE(linked);
  // The handle is taken from the event rather than assumed, and later records are compared with
  // it.
  const int64_t handle = (*linked)["connection_handle"].get<int64_t>();

  auto& pairing = key.pairing();
  // Bond saved is the last step of the exchange, so after it the history can be read in full.
  ASSERT_TRUE(pairing.wait_for_event(kBondSaved, 10));
  std::vector<int64_t> states;
  for (const auto& r : pairing.pairing_history()) states.push_back(r["state"].get<int64_t>());
  // States 1, 2 and 3 belong to complete, encrypted and bond saved. The started event is left out
  // of the history and is checked through its counter below.
  EXPECT_EQ(states, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(pairing.events_counter().get_event_count(kStateStarted), 1u);
  EXPECT_EQ((*pairing.last_pairing_record())["connection_handle"], handle);

  pairing.get_max_num_char_cfg();
  // The count must be known before the bond is read, since it sizes char_cfg; the twelve bytes
  // expected below are four configurations of three bytes.
  ASSERT_TRUE(pairing.wait_for_event(kMaxCharCfg, 10));
  const std::vector<uint8_t> car_wire{0x12, 0x22, 0x33, 0x44, 0x55, 0x66};
  pairing.read_bond_from_nv(BondReadTypes::READ_BOND_BY_ADDRESS, car_wire, 0);
  auto bond = pairing.wait_for_event(kReadBond, 10);
  ASSERT_TRUE(bond);
  EXPECT_EQ((*bond)["peer_address"], ordered_json(car_wire));
  EXPECT_EQ((*bond)["local_ltk"].size(), 16u);
  EXPECT_EQ((*bond)["char_cfg"].size(), 12u);

  // A written bond is read back by index; both survive a reset of the board.
  pairing.write_bond_to_nv(sample_bond(4));
  ASSERT_TRUE(pairing.wait_for_event(kWriteBond, 10));
  ASSERT_EQ(sim.control("key", "reset"), "ok");
  // Sends a request repeatedly until `count` events of `type` have been seen in total, then
  // returns the latest record. 50 tries of 0.2 s allow about 10 s; a request sent while the board
  // is still booting is simply followed by another.
  const auto after_reset = [&](auto&& send, int64_t type, size_t count) {
    // The board is back within its boot time; ask again until it answers.
    for (int i = 0; i < 50; ++i) {
      send();
      if (pairing.wait_for_event(type, 0.2, count)) return pairing.events_counter().get_event(type).last_data;
    }
    // The type is spelled out because both returns of the lambda must deduce the same one; the
    // empty value fails the caller's ASSERT_TRUE.
    return std::optional<ordered_json>();
  };
  auto again = after_reset([&] { pairing.read_bond_from_nv(BondReadTypes::READ_BOND_BY_ADDRESS, car_wire, 0); },
                           kReadBond, 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bond) << "the bond survives the reset";
  // In index mode the first address byte carries the index, here 1, where the sample bond is
  // expected beside the car's own.
  pairing.read_bond_from_nv(BondReadTypes::READ_BOND_BY_INDEX, std::vector<uint8_t>{1, 0, 0, 0, 0, 0});
  auto second = pairing.wait_for_event(kReadBond, 10, 3);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["local_ltk"], ordered_json(seq(16, 0xA0)));
  EXPECT_EQ((*second)["char_cfg"], ordered_json(seq(12, 0x40)));

  pairing.get_local_oob_data(0);
  auto oob = pairing.wait_for_event(kLocalOob, 10);
  ASSERT_TRUE(oob);
  EXPECT_EQ((*oob)["oob_confirm"].size(), 16u);
  EXPECT_NE((*oob)["oob_confirm"], (*oob)["oob_random"]);
}

TEST(SimulatedBoards, CarAccessServerAndRangingRequester) {
  SimProcess sim({"--boards", "key,car"});
  TempDir dir{"korvane-pairtest"};
  BleDevice key(sim.pty("key"), dir.path / "key.txt", BleDeviceLoggingLevel::NONE);
  BleDevice car(sim.pty("car"), dir.path / "car.txt", BleDeviceLoggingLevel::NONE);
  ASSERT_TRUE(key.initialize());
  ASSERT_TRUE(car.initialize());
  key.peripheral().start_advertising();
  car.central().connect();
  auto linked = key.wait_for_event(kLinkEstablished, 10);
  ASSERT_TRUE(linked);
  const int64_t h = (*linked)["connection_handle"].get<int64_t>();

  auto& ca = key.ca_server();
  // The test sends nothing to cause this event; it comes from the car once the boards are linked.
  auto ccc = ca.wait_for_event(kCccUpdate, 10);
  ASSERT_TRUE(ccc) << "the peer subscribes to indications";
  // In the Bluetooth CCC descriptor, value 2 turns on indications.
  EXPECT_EQ(*ccc, (ordered_json{{"event", kCccUpdate}, {"connection_handle", h}, {"ccc_value", 2}}));
  ca.send_indication(uint16_t(h));
  auto cnf = ca.wait_for_event(kIndicationCnf, 10);
  ASSERT_TRUE(cnf);
  EXPECT_EQ(*cnf, (ordered_json{{"event", kIndicationCnf}, {"connection_handle", h}, {"status", 0}}));
  // The simulator's control channel stands in for a peer writing three bytes.
  EXPECT_EQ(sim.control("key", "ca long_write " + std::to_string(h) + " 01:02:03"), "ok");
  auto write = ca.wait_for_event(kLongWriteDone, 10);
  ASSERT_TRUE(write);
  EXPECT_EQ((*write)["data"], ordered_json({1, 2, 3}));

  auto& rreq = car.rreq();
  EXPECT_NE(sim.control("car", "rreq procedure " + std::to_string(h)), "ok") << "not enabled yet";
  rreq.start();
  rreq.enable(uint16_t(h), ble_device::RREQEnableModes::RREQ_ON_DEMAND);
  std::string answer;
  // The enable command takes effect on the board some time after the call returns, so the
  // procedure request is repeated for up to 100 times 20 ms, about 2 s.
  for (int i = 0; i < 100 && answer != "ok"; ++i) {
    answer = sim.control("car", "rreq procedure " + std::to_string(h) + " 6");
    if (answer != "ok") std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(answer, "ok");
  // The accepted request asked for six procedures. Their counters run from 0 to 5, so the sixth
  // event carries 5.
  auto ready = rreq.wait_for_event(kDataReady, 10, 6);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, (ordered_json{{"event", kDataReady}, {"conn_handle", h}, {"ranging_counter", 5}}));
  struct Fetch {
    uint16_t counter;
    const char* status;  // nullptr: served, no status event
  };
  // Running total of status events expected so far. Incrementing it before each wait makes every
  // wait ask for a new event: 1 and 2 for the fetches, 3 for the disable.
  size_t statuses = 0;
  // Counter 0 is the oldest of the six results and no longer held; counter 9 was not produced at
  // all.
  for (auto f : {Fetch{0, "RREQ_STATUS_DATA_OVERWRITTEN"}, Fetch{9, "RREQ_STATUS_NO_RECORDS"}}) {
    rreq.get_ranging_data(uint16_t(h), f.counter);
    auto status = rreq.wait_for_event(kRreqStatus, 10, ++statuses);
    ASSERT_TRUE(status) << f.counter;
    EXPECT_EQ((*status)["status"], f.status) << f.counter;
    EXPECT_EQ((*status)["statusData"], ordered_json::array());
  }
  rreq.disable(uint16_t(h));
  auto stopped = rreq.wait_for_event(kRreqStatus, 10, ++statuses);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["status"], "RREQ_STATUS_ABORTED_SUCCESSFULLY");
}

TEST(PairingHistory, KeepsTheNewestRecords) {
  // With null collaborators no board is involved; the loop plays the receiver and calls
  // message_parser itself.
  ble_device::BleDevicePairing pairing(nullptr, nullptr, true, 50);
  const size_t total = ble_device::BleDevicePairing::kMaxHistory + 10;
  for (size_t i = 0; i < total; ++i) {
    tesk::TESKMessage m;
    m.type = tesk::TESKTypes::AsyncReq;
    m.subsystem = rtls::kRtlsSubsystem;
    // Equal to kMaxCharCfg by value, yet it is the message's command field; the event code is in
    // the first two data bytes.
    m.command = 144;
    // Event 13, then the loop index as a two-byte handle, then state 1 and status 0. The index
    // identifies each record: i = 300 is stored as 2C 01.
    m.data = {uint8_t(kStateComplete), 0, uint8_t(i), uint8_t(i >> 8), 1, 0};
    pairing.message_parser(m);
  }
  auto history = pairing.pairing_history();
  ASSERT_EQ(history.size(), ble_device::BleDevicePairing::kMaxHistory);
  // Ten more than the limit were sent, so handles 0 to 9 are gone and the oldest left is 10.
  EXPECT_EQ(history.front()["connection_handle"], 10) << "the oldest were dropped";
  EXPECT_EQ(history.back()["connection_handle"], total - 1);
  EXPECT_EQ(pairing.events_counter().get_event_count(kStateComplete), total) << "counting is not bounded by it";
}

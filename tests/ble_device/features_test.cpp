// The peripheral, central, connection, GATT and L2CAP features through BleDevice against
// simulated boards on real pseudo-terminals.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "ble_device/ble_device.hpp"
#include "tests/ble_device/linked_boards.hpp"
#include "tests/support/codec_support.hpp"
#include "tests/support/sim_process.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;
using ble_device::BleDevice;
using ble_device::BleDeviceLoggingLevel;
using ble_device::Feature;
using ble_device::ordered_json;
using korvane::test::TempDir;
using korvane::test::SimProcess;
using korvane::test::kAddress;
using korvane::test::kLinkEstablished;
using korvane::test::kLinkTerminated;
using korvane::test::open_device;
using korvane::test::scenario;
using korvane::test::settle;

namespace {

constexpr int64_t kAdvReport = 5, kConnEvent = 10, kMtuUpdated = 36, kL2capData = 48, kL2capEstablished = 49;

// A fragment without the outer braces; each test puts a board name in front and closes the object.
const char* kAllFeatures =
    R"("capabilities": ["RTLS_CAP_CENTRAL", "RTLS_CAP_PERIPHERAL", "RTLS_CAP_CONNECTION", "RTLS_CAP_L2CAPCOC", "RTLS_CAP_GATT"])";

// The board's latest NWP request bodies, oldest first.
ordered_json request_bodies(const SimProcess& sim, const std::string& board, int n) {
  // The answer is "ok " followed by a JSON array, so parsing starts at index 3. Any other answer
  // is thrown as it stands, which puts the simulator's own message in the test output.
  const auto answer = sim.control(board, "received " + std::to_string(n));
  if (answer.rfind("ok ", 0) != 0) throw std::runtime_error(answer);
  return ordered_json::parse(answer.substr(3));
}

// Turns spaced hex into the notation the simulator uses for bodies and event data.
std::string hex(const char* text) { return codec_test::nice(codec_test::hx(text)); }

// Injects one event on the board and returns the record the device made of it.
ordered_json inject(const SimProcess& sim, const std::string& board, BleDevice& d, int64_t type, const char* data) {
  // The mark is taken before the event is sent, so the wait can't return an older event of the
  // same type.
  const auto mark = d.event_mark();
  // An event without data gets no trailing space in the control command.
  const std::string data_text = data[0] ? " " + hex(data) : "";
  EXPECT_EQ(sim.control(board, "event " + std::to_string(type) + data_text), "ok");
  auto record = d.wait_for_event(type, 20, mark);
  if (!record) throw std::runtime_error("no event " + std::to_string(type));
  return *record;
}

}  // namespace

// The capabilities a board lists decide which feature objects the device creates. CS isn't in the
// list, so that feature has to be absent.
TEST(DeviceFeatures, CreatesEveryFeatureTheBoardOffers) {
  TempDir dir{"korvane-featuretest"};
  SimProcess sim({"--scenario", scenario(dir, std::string(R"({"name": "all", )") + kAllFeatures + "}")});
  auto d = open_device(sim, "all", dir);
  for (Feature f : {Feature::central, Feature::peripheral, Feature::connection, Feature::l2cap, Feature::gatt})
    EXPECT_TRUE(d->has_feature(f)) << ble_device::feature_name(f);
  EXPECT_FALSE(d->has_feature(Feature::cs));
  EXPECT_EQ(d->connection().app_specifier(), ble_device::wire::AppSpecifier::APP_SPECIFIER_CONNECTION);
}

// Compares the request body the board received for each command, including the defaults of calls
// without arguments, then checks that values too large for their fields never reach the board.
TEST(DeviceFeatures, SendEveryCommandByteForByte) {
  TempDir dir{"korvane-featuretest"};
  SimProcess sim({"--scenario", scenario(dir, std::string(R"({"name": "all", )") + kAllFeatures + "}")});
  // Opened with false as the last argument: connect() has no peer here and must return without
  // waiting for a link.
  auto d = open_device(sim, "all", dir, false);
  using AdvOptions = ble_device::BleDevicePeripheral::AdvOptions;
  struct Case {
    const char* what;
    std::function<void()> send;
    const char* body;  // appSpecifier, cmd, len, data
  };
  // A body is the app specifier, the command, a two-byte little-endian length and the data.
  // Advertising for 300 puts 2C 01 first, then the option and the handle. Sending three bytes over
  // L2CAP gives length 9: handle, channel and inner length at two bytes each, plus the three.
  const Case cases[] = {
      {"get_address", [&] { d->common()->get_address(); }, "07 00 00 00"},
      {"start_advertising()", [&] { d->peripheral().start_advertising(); }, "01 00 04 00 00 00 00 00"},
      {"start_advertising(2, USE_DURATION, 300)",
       [&] { d->peripheral().start_advertising(2, AdvOptions::GAP_ADV_ENABLE_OPTIONS_USE_DURATION, 300); },
       "01 00 04 00 2C 01 01 02"},
      {"stop_advertising(3)", [&] { d->peripheral().stop_advertising(3); }, "01 01 01 00 03"},
      {"start_scan()", [&] { d->central().start_scan(); }, "00 00 05 00 00 00 64 00 0A"},
      {"stop_scan()", [&] { d->central().stop_scan(); }, "00 01 00 00"},
      {"connect()", [&] { d->central().connect(); }, "00 02 0A 00 00 11 22 33 44 55 66 01 00 00"},
      {"register_connection_event()", [&] { d->connection().register_connection_event(); }, "02 00 04 00 FD FF FF 0A"},
      {"unregister_connection_event()", [&] { d->connection().unregister_connection_event(); }, "02 01 00 00"},
      {"set_connection_phy()", [&] { d->connection().set_connection_phy(); }, "02 02 07 00 00 00 00 00 00 02 02"},
      {"terminate_link(1)", [&] { d->connection().terminate_link(1); }, "02 03 02 00 01 00"},
      {"mtu_exchange()", [&] { d->gatt().mtu_exchange(); }, "09 00 04 00 00 00 FF 00"},
      {"open_psm(5)", [&] { d->l2cap().open_psm(5); }, "08 00 02 00 05 00"},
      {"close_psm(5)", [&] { d->l2cap().close_psm(5); }, "08 01 02 00 05 00"},
      {"connect_request(0, 0x25, 0x27)", [&] { d->l2cap().connect_request(0, 0x25, 0x27); }, "08 02 06 00 00 00 25 00 27 00"},
      {"send_data(0, 0x40, 01 02 03)", [&] { d->l2cap().send_data(0, 0x40, {1, 2, 3}); },
       "08 04 09 00 00 00 40 00 03 00 01 02 03"},
      {"send_data without data", [&] { d->l2cap().send_data(0, 0x40); }, "08 04 06 00 00 00 40 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.send();
    // settle() sends an address request of its own and waits for the answer, so the command before
    // it has been received by then.
    ASSERT_NO_FATAL_FAILURE(settle(*d));
    // The last two bodies are the command and the settling request, oldest first, so the command
    // is at index 0.
    auto bodies = request_bodies(sim, "all", 2);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], hex(c.body));
  }

  // Values that do not fit are refused before anything is sent.
  const size_t before = request_bodies(sim, "all", 64).size();
  // 256 doesn't fit the one-byte handle, five bytes are no device address, 70000 exceeds a
  // two-byte length, and -1 has no unsigned form.
  EXPECT_THROW(d->peripheral().start_advertising(256), tesk::BuildError);
  EXPECT_THROW(d->central().connect(0, ordered_json::array({1, 2, 3, 4, 5})), tesk::BuildError);
  EXPECT_THROW(d->l2cap().send_data(0, 0x40, std::vector<uint8_t>(70000)), tesk::BuildError);
  EXPECT_THROW(d->connection().terminate_link(-1), tesk::BuildError);
  ASSERT_NO_FATAL_FAILURE(settle(*d));
  auto after = request_bodies(sim, "all", 64);
  EXPECT_EQ(after.back(), hex("07 00 00 00")) << "only the settling request went out";
  if (before < 64) {
    EXPECT_EQ(after.size(), before + 1);
  }
}

// Follows one link through its whole life, checking both ends at each stage. Each stage uses what
// the one before it left behind: the scan result gives the address, the connection gives the
// handle, the L2CAP event gives the channel id.
TEST(DeviceFeatures, TwoBoardsAdvertiseScanConnectReportExchangeAndDisconnect) {
  TempDir dir{"korvane-featuretest"};
  SimProcess sim({"--boards", "key,car"});
  // The two devices are opened at the same time. get() below rethrows a failure from the other
  // thread and hands over the finished device before either is used.
  auto key_future = std::async(std::launch::async, [&] { return open_device(sim, "key", dir); });
  auto car = open_device(sim, "car", dir);
  auto key = key_future.get();

  key->peripheral().start_advertising();
  EXPECT_TRUE(key->peripheral().is_advertising());
  EXPECT_EQ(key->peripheral().events_counter().get_event(1).last_data->dump(), R"({"adv_handle":"00"})");

  // Scanning prints its state changes with the board's address, so stdout is captured until the
  // scan has stopped.
  testing::internal::CaptureStdout();
  auto mark = car->event_mark();
  car->central().start_scan(0, 0, 10);  // scans until stopped
  EXPECT_TRUE(car->central().is_scanning());
  auto report = car->wait_for_event(kAdvReport, 20, mark);
  ASSERT_TRUE(report);
  // The 13 data bytes are two length-prefixed fields: 2,1,6 for the flags, then 9,9 and the eight
  // characters of the name.
  EXPECT_EQ(report->dump(),
            R"({"event":5,"address_type":0,"address":[17,34,51,68,85,102],"data_len":13,"data":[2,1,6,9,9,75,101,121,32,78,111,100,101]})"
            ) << "Flags and the Complete Local Name \"Key Node\"";
  car->central().stop_scan();
  EXPECT_FALSE(car->central().is_scanning());
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("66:55:44:33:22:12: scan enabled\n"), std::string::npos) << out;
  EXPECT_NE(out.find("66:55:44:33:22:12: scan disabled\n"), std::string::npos) << out;
  auto results = car->central().get_scan_results();
  ASSERT_TRUE(results.is_array());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].dump(), R"({"address_type":0,"bd_address":[17,34,51,68,85,102]})");

  // Taken before connect(), because the peripheral's event may arrive before the central's call
  // returns.
  const auto key_mark = key->event_mark();
  car->central().connect(results[0]["address_type"].get<int64_t>(), results[0]["bd_address"]);
  EXPECT_TRUE(car->connection().is_connected());
  auto central_side = car->connection().get_connections();
  ASSERT_EQ(central_side.size(), 1u);
  // The two ends report different roles for the same link, 8 on the central and 4 on the
  // peripheral, but the same handle.
  EXPECT_EQ(central_side[0]["connection_role"], 8);
  EXPECT_EQ(central_side[0]["dev_address"], results[0]["bd_address"]);
  auto peripheral_side = key->wait_for_event(kLinkEstablished, 20, key_mark);
  ASSERT_TRUE(peripheral_side);
  EXPECT_EQ((*peripheral_side)["connection_role"], 4);
  const int64_t handle = central_side[0]["connection_handle"].get<int64_t>();
  EXPECT_EQ((*peripheral_side)["connection_handle"], handle);
  EXPECT_TRUE(key->peripheral().wait_for_event(2, 20)) << "a connection ends advertising";

  // The call returns after a first report has come in, which is why last_data can be read straight
  // away.
  car->connection().register_connection_event(handle, 255, 2);
  EXPECT_TRUE(car->connection().event_notify_enabled());
  auto first = car->connection().events_counter().get_event(kConnEvent).last_data;
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["phy"], "CONNECTION_PHY_1M");
  EXPECT_EQ((*first)["next_task_type"], "CONNECTION_EVENT_TASK_TYPE_CENTRAL");
  std::vector<std::string> keys;
  for (auto it = first->begin(); it != first->end(); ++it) keys.push_back(it.key());
  // Compares names and order together, since the record keeps its fields in the order they were
  // added.
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "status", "connection_handle", "channel", "phy", "last_rssi", "packets",
                                            "errors", "next_task_type", "next_task_time", "event_counter", "time_stamp",
                                            "event_type"}));
  car->connection().set_connection_phy(handle);
  // A report already on its way may still carry the old phy; the change shows in a later one.
  std::optional<ordered_json> updated;
  // Looks at up to 20 reports and stops at the first with the new phy. A fresh mark in each round
  // makes the wait return a report later than the one just examined.
  for (int i = 0; i < 20 && !(updated && (*updated)["phy"] == "CONNECTION_PHY_2M"); ++i) {
    mark = car->event_mark();
    updated = car->connection().wait_for_event_after(kConnEvent, 20, mark);
    ASSERT_TRUE(updated);
  }
  EXPECT_EQ((*updated)["phy"], "CONNECTION_PHY_2M");
  EXPECT_EQ((*updated)["event_type"], "CONNECTION_EVENT_PHY_UPDATE");
  car->connection().unregister_connection_event();
  EXPECT_FALSE(car->connection().event_notify_enabled());

  mark = car->event_mark();
  car->gatt().mtu_exchange(handle, 200);
  ASSERT_TRUE(car->wait_for_event(kMtuUpdated, 20, mark));
  // The feature's wait counts from creation, so it also succeeds if the peripheral's event came
  // before this line.
  ASSERT_TRUE(key->gatt().wait_for_event(kMtuUpdated, 20));
  EXPECT_EQ(car->gatt().mtu_size(), 200);
  EXPECT_EQ(key->gatt().mtu_size(), 200);

  key->l2cap().open_psm(0x25);
  // The channel request below needs the psm to be open already. settle() makes sure the board has
  // handled open_psm before the other board asks.
  ASSERT_NO_FATAL_FAILURE(settle(*key));
  mark = car->event_mark();
  // The last argument is the psm the key board opened.
  car->l2cap().connect_request(handle, 0x27, 0x25);
  auto channel = car->wait_for_event(kL2capEstablished, 20, mark);
  ASSERT_TRUE(channel);
  EXPECT_EQ((*channel)["result"], 0);
  ASSERT_TRUE(key->l2cap().wait_for_event(kL2capEstablished, 20));
  car->l2cap().send_data(handle, (*channel)["CID"].get<int64_t>(), {1, 2, 3});
  auto data = key->l2cap().wait_for_event(kL2capData, 20);
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["data"].dump(), "[1,2,3]");
  // Each end has its own channel id: the receiver's CID is the one the sender knows as peerCID.
  EXPECT_EQ((*data)["CID"], (*channel)["peerCID"]);
  EXPECT_EQ(key->l2cap().last_record(), data);
  // Two entries: the established channel and the data.
  EXPECT_EQ(key->l2cap().history().size(), 2u);

  // Both marks are taken before the command, as either board may report the end of the link first.
  mark = car->event_mark();
  const auto key_mark2 = key->event_mark();
  car->connection().terminate_link(handle);
  auto here = car->wait_for_event(kLinkTerminated, 20, mark);
  auto there = key->wait_for_event(kLinkTerminated, 20, key_mark2);
  ASSERT_TRUE(here && there);
  // The side that ends the link sees 0x16 and the other side 0x13. The second round, ended by the
  // peripheral, shows that the central then gets 0x13.
  EXPECT_EQ((*here)["reason"], 0x16);
  EXPECT_EQ((*there)["reason"], 0x13);
  EXPECT_TRUE(car->connection().get_connections().empty());
  EXPECT_TRUE(key->connection().get_connections().empty());
  // is_connected() says that a link was established since the last connect, not that one is up
  // now. To find live links, use get_connections().
  EXPECT_TRUE(car->connection().is_connected()) << "the flag stays set after the link is gone";

  // Again, this time ended by the peripheral.
  key->peripheral().start_advertising();
  car->central().connect(results[0]["address_type"].get<int64_t>(), results[0]["bd_address"]);
  auto second = car->connection().last_link_established();
  ASSERT_TRUE(second);
  mark = car->event_mark();
  key->connection().terminate_link((*second)["connection_handle"].get<int64_t>());
  auto ended = car->wait_for_event(kLinkTerminated, 20, mark);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["reason"], 0x13);
  EXPECT_TRUE(car->connection().get_connections().empty());
}

// Old events stay in the list, so a command that waits for its result has to ignore those from
// before it was sent. The test leaves a stale link event behind and then connects without a peer.
TEST(DeviceFeatures, WaitsAfterACommandIgnoreEarlierEventsOfTheirType) {
  TempDir dir{"korvane-featuretest"};
  SimProcess sim({"--boards", "key,car"});
  auto key_future = std::async(std::launch::async, [&] { return open_device(sim, "key", dir); });
  auto car = open_device(sim, "car", dir);
  auto key = key_future.get();

  key->peripheral().start_advertising();
  car->central().connect();  // the first board of the run answers the default address
  const int64_t handle = car->connection().get_connections().at(0)["connection_handle"].get<int64_t>();
  car->connection().terminate_link(handle);
  ASSERT_TRUE(car->connection().wait_for_event(kLinkTerminated, 20));
  ASSERT_TRUE(car->all_event_list().is_event_in_list(kLinkEstablished)) << "the first link's event is still listed";

  // Nobody advertises now: the second connect must not report the first one's link.
  car->central().set_timeout(1);
  const auto mark = car->event_mark();
  try {
    car->central().connect();
    // Reached only if connect() returned, which it would do if it took the first link's event for
    // its own.
    FAIL() << "connected without a peer";
  } catch (const ble_device::BleDeviceTimeoutException& e) {
    EXPECT_STREQ(e.what(), "Timeout reached while waiting for : Connection Established");
  }
  EXPECT_FALSE(car->connection().is_connected()) << "cleared when the connect was sent";
  // With a mark, the wait sees only events after it. The same call without one would find the
  // stale entry.
  EXPECT_FALSE(car->wait_for_event(kLinkEstablished, 0.3, mark));
  EXPECT_TRUE(car->all_event_list().is_event_in_list(kLinkEstablished)) << "the older entry stays for callers without a mark";

  // The board keeps initiating; once the peer advertises, the link comes and the wait with the
  // mark takes the new event, not the old one.
  key->peripheral().start_advertising();
  auto fresh = car->wait_for_event(kLinkEstablished, 20, mark);
  ASSERT_TRUE(fresh);
  // The link came after connect() had given up, and its event still sets the flag and adds the
  // connection.
  EXPECT_TRUE(car->connection().is_connected());
  EXPECT_EQ(car->connection().get_connections().size(), 1u);
  EXPECT_EQ(car->connection().events_counter().get_event_count(kLinkEstablished), 2u) << "counts keep their meaning";

  // Reports already flow: a new registration waits for the next one.
  car->connection().register_connection_event();
  // The count is read while reports already flow, so it can only be exceeded on return if the
  // second call waited for a further report.
  const auto reports = car->connection().events_counter().get_event_count(kConnEvent);
  car->connection().register_connection_event();
  EXPECT_GT(car->connection().events_counter().get_event_count(kConnEvent), reports);
}

// Each command that waits for an event must throw with the name of what it waited for, and the
// state flags must not claim a success that the board never reported.
TEST(DeviceFeatures, SynchronousCommandsTimeOutOnABoardThatStaysSilent) {
  TempDir dir{"korvane-featuretest"};
  SimProcess sim({"--scenario", scenario(dir, std::string(R"({"name": "all", )") + kAllFeatures + "}")});
  auto d = open_device(sim, "all", dir);
  for (auto* f : {d->feature(Feature::central), d->feature(Feature::peripheral), d->feature(Feature::connection)})
    f->set_timeout(0.5);
  // Done before the board is muted, so the advertising flag is set and the later check can show
  // that it was cleared.
  d->peripheral().start_advertising();
  ASSERT_EQ(sim.control("all", "fault mute on"), "ok");

  struct Case {
    const char* wait_text;
    std::function<void()> call;
  };
  // The order matters: stopping runs while the flag is still set, and the start after it clears
  // the flag before waiting in vain.
  const Case cases[] = {
      {"Advertise disabled", [&] { d->peripheral().stop_advertising(); }},
      {"Advertise started", [&] { d->peripheral().start_advertising(); }},
      {"Scan enable", [&] { d->central().start_scan(); }},
      {"Connection Established", [&] { d->central().connect(); }},
      {"event call back notification enabled", [&] { d->connection().register_connection_event(); }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // A non-fatal failure, so the remaining commands are still tried.
      ADD_FAILURE() << c.wait_text << ": no timeout";
    } catch (const ble_device::BleDeviceTimeoutException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Timeout reached while waiting for : ") + c.wait_text);
    }
  }
  EXPECT_FALSE(d->peripheral().is_advertising()) << "start_advertising cleared the flag first";
  EXPECT_FALSE(d->central().is_scanning()) << "the flags stay as they are";
  EXPECT_FALSE(d->connection().is_connected());
  EXPECT_FALSE(d->connection().event_notify_enabled());

  // Unmuted for one command, so the scan really starts and its flag is set; muted again, the stop
  // then has no answer.
  ASSERT_EQ(sim.control("all", "fault mute off"), "ok");
  d->central().start_scan(0, 0, 10);  // scans until stopped
  ASSERT_EQ(sim.control("all", "fault mute on"), "ok");
  try {
    d->central().stop_scan();
    ADD_FAILURE() << "Scan disabled: no timeout";
  } catch (const ble_device::BleDeviceTimeoutException& e) {
    EXPECT_STREQ(e.what(), "Timeout reached while waiting for : Scan disabled");
  }
  // The flag follows the board's events, so an unanswered stop leaves it set.
  EXPECT_TRUE(d->central().is_scanning());
  d->central().start_scan();  // already scanning: the wait ends at once although nobody answers
}

// The central feature's connect depends on the connection feature. Without it the call throws
// before sending, and the exception carries the board and the feature as separate fields besides
// the message.
TEST(DeviceFeatures, ACallNeedingAMissingFeatureNamesTheBoardAndTheFeature) {
  TempDir dir{"korvane-featuretest"};
  SimProcess sim({"--scenario", scenario(dir, R"({"name": "bare", "capabilities": ["RTLS_CAP_CENTRAL"]})")});
  auto d = open_device(sim, "bare", dir);
  ASSERT_FALSE(d->has_feature(Feature::connection));
  // A board is named by its port, followed by its address in brackets.
  const std::string board = sim.pty("bare") + " (66:55:44:33:22:11)";
  try {
    d->central().connect();
    FAIL();
  } catch (const ble_device::BleDeviceFeatureMissingException& e) {
    EXPECT_EQ(std::string(e.what()), "Board " + board + " has no connection feature (capability RTLS_CAP_CONNECTION not set)");
    EXPECT_EQ(e.board, board);
    EXPECT_EQ(e.feature, "connection");
  }
  ASSERT_NO_FATAL_FAILURE(settle(*d));
  // If connect had been sent, its body would stand before this settling request, which the loop
  // below rules out: "00:02" is the start of a connect body.
  EXPECT_EQ(request_bodies(sim, "bare", 64).back(), hex("07 00 00 00"));
  for (const auto& b : request_bodies(sim, "bare", 64)) EXPECT_NE(b.get<std::string>().substr(0, 5), "00:02") << "connect not sent";
  EXPECT_THROW(d->peripheral(), ble_device::BleDeviceFeatureMissingException);
  // Caught here by its base class, which is enough for callers that don't care which feature is
  // missing.
  EXPECT_THROW(d->l2cap(), ble_device::BleDeviceException);

  // Without a connection object event 32 stays the address record, its id address reversed.
  auto address = inject(sim, "bare", *d, kAddress, "02 01 02 03 04 05 06 11 12 13 14 15 16");
  EXPECT_EQ(address["id_address"], "06:05:04:03:02:01");
  EXPECT_EQ(address["rp_address"], "16:15:14:13:12:11");
}

// Injects single events and compares the exact records, then checks the state that scan,
// connection, MTU and L2CAP events leave behind.
TEST(DeviceFeatures, EventRecordsAndTheStateTheyChange) {
  TempDir dir{"korvane-featuretest"};
  SimProcess sim({"--scenario", scenario(dir, std::string(R"({"name": "all", )") + kAllFeatures + "}")});
  auto d = open_device(sim, "all", dir, false);
  struct Case {
    const char* what;
    int64_t type;
    const char* data;
    const char* record;
  };
  // Not every event gets a field record. Types without one, and payloads too short for their
  // layout, stay as hex text. In the reports C4 is signed, 196 - 256 = -60, 10 27 00 00 is 10000,
  // and a phy of 3 has no name and stays a number while 2 becomes CONNECTION_PHY_2M.
  const Case cases[] = {
      {"advertising start with one byte", 1, "00", R"({"adv_handle":"00"})"},
      {"advertising start with two bytes", 1, "01 02", R"({"adv_handle":"01:02"})"},
      {"advertising end", 2, "01", R"({"adv_handle":"01"})"},
      {"scan enabled", 3, "", R"("")"},
      {"scan disabled without reports", 4, "00 00", R"([])"},
      {"link parameter update request", 8, "01 02", R"("01:02")"},
      {"event 32 once a connection object exists", 32, "00 01 02 03 04 05 06 11 12 13 14 15 16",
       R"("00:01:02:03:04:05:06:11:12:13:14:15:16")"},
      {"HCI complete event", 34, "0E 00 02 00 AA BB", R"({"event":34,"ble_event_code":14,"data_len":2,"data":[170,187]})"},
      {"HCI LE event", 35, "3E 02 00 AA BB", R"({"event":35,"ble_event_code":62,"data_len":2,"data":[170,187]})"},
      {"report with phy 3 and rssi 0xC4", 10, "00 00 00 05 03 C4 0A 00 00 00 80 00 10 27 00 00 14 00 40 42 0F 00 FF",
       R"({"event":10,"status":"CONNECTION_EVENT_STATUS_SUCCESS","connection_handle":0,"channel":5,"phy":3,"last_rssi":-60,"packets":10,"errors":0,"next_task_type":"CONNECTION_EVENT_TASK_TYPE_CENTRAL","next_task_time":10000,"event_counter":20,"time_stamp":1000000,"event_type":"CONNECTION_EVENT_ALL"})"},
      {"report with phy 2", 10, "00 00 00 05 02 C4 0A 00 00 00 80 00 10 27 00 00 14 00 40 42 0F 00 01",
       R"({"event":10,"status":"CONNECTION_EVENT_STATUS_SUCCESS","connection_handle":0,"channel":5,"phy":"CONNECTION_PHY_2M","last_rssi":-60,"packets":10,"errors":0,"next_task_type":"CONNECTION_EVENT_TASK_TYPE_CENTRAL","next_task_time":10000,"event_counter":20,"time_stamp":1000000,"event_type":"CONNECTION_EVENT_ESTABLISHED"})"},
      {"a link established too short for its layout", 6, "00 00", R"("00:00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Parsing and dumping the expected text evens out its spacing but keeps the key order, so the
    // order is compared too.
    EXPECT_EQ(inject(sim, "all", *d, c.type, c.data).dump(), ordered_json::parse(c.record).dump());
  }
  // The injected event 32 went to the connection feature, so common's count did not move.
  EXPECT_EQ(d->common()->events_counter().get_event_count(kAddress), 1u) << "only the address read of initialisation";
  // The injected reports alone set this flag; no registration was sent.
  EXPECT_TRUE(d->connection().event_notify_enabled());
  EXPECT_FALSE(d->connection().is_connected()) << "a record that did not decode changes no state";

  // Scan results: the scan-disabled list, then a report after it.
  inject(sim, "all", *d, 4, "00 01 00 11 22 33 44 55 66");
  EXPECT_EQ(d->central().get_scan_results().dump(), R"([{"address_type":0,"bd_address":[17,34,51,68,85,102]}])");
  EXPECT_FALSE(d->central().is_scanning());
  auto report = inject(sim, "all", *d, kAdvReport, "01 AA BB CC DD EE FF 01 00 07");
  // A report that comes after the list replaces it, so the result is then a single object and not
  // an array. Callers have to be ready for both.
  EXPECT_EQ(d->central().get_scan_results(), report);
  inject(sim, "all", *d, 4, "00 00");
  EXPECT_EQ(d->central().get_scan_results().dump(), "[]");

  // Connections: a failed establishment is listed too; unknown and doubled handles.
  auto est = [&](const char* handle, const char* status) {
    return inject(sim, "all", *d, kLinkEstablished,
                  (std::string(status) + " 00 00 11 22 33 44 55 66 " + handle + " 08 28 00 00 00 F4 01 00").c_str());
  };
  auto failed = est("01 00", "FC");
  EXPECT_EQ(failed["status"], 0xFC);
  // The flag is set even by an establishment with a failure status, so callers need to look at the
  // status in the record.
  EXPECT_TRUE(d->connection().is_connected());
  est("02 00", "00");
  est("01 00", "00");
  // Entries aren't merged by handle: the failed 1, then 2, then 1 again make three.
  ASSERT_EQ(d->connection().get_connections().size(), 3u);
  inject(sim, "all", *d, kLinkTerminated, "00 00 05 00 13");
  EXPECT_EQ(d->connection().get_connections().size(), 3u) << "an unknown handle changes nothing";
  // The handle is in the third and fourth byte. Ending handle 1 removes the failed entry and the
  // later one together, which leaves only handle 2.
  inject(sim, "all", *d, kLinkTerminated, "00 00 01 00 13");
  auto left = d->connection().get_connections();
  ASSERT_EQ(left.size(), 1u) << "both entries of handle 1 are gone";
  EXPECT_EQ(left[0]["connection_handle"], 2);
  // The last established link is remembered apart from the list, so it is still handle 1 after
  // that link has ended.
  EXPECT_EQ(d->connection().last_link_established()->at("connection_handle"), 1);

  // F7 00 is 247, which becomes the feature's MTU size.
  auto mtu = inject(sim, "all", *d, kMtuUpdated, "00 00 F7 00");
  EXPECT_EQ(d->gatt().mtu_size(), 247);
  EXPECT_EQ(mtu.dump(), R"({"event":36,"connection_handle":0,"new_conn_mtu":247})");

  auto credit = inject(sim, "all", *d, 51, "40 00 41 00 00 00");
  EXPECT_EQ(credit.dump(), R"({"event":51,"CID":64,"peerCID":65,"credits":0})");
  EXPECT_EQ(d->l2cap().last_record(), credit);
}

// The lists of connections and L2CAP records are bounded, but the event counters are not.
TEST(DeviceFeatures, ConnectionAndL2capHistoriesKeepTheNewestEntries) {
  TempDir dir{"korvane-featuretest"};
  SimProcess sim({"--scenario", scenario(dir, std::string(R"({"name": "all", )") + kAllFeatures + "}")});
  auto d = open_device(sim, "all", dir, false);
  const size_t bound = ble_device::BleDeviceConnection::kMaxConnections;
  // One loop fills both histories, which works only while the two bounds are equal.
  ASSERT_EQ(bound, ble_device::BleDeviceL2CAP::kMaxHistory);
  // Six more than fit, so the entries 0 to 5 have to be dropped.
  const size_t total = bound + 6;
  for (size_t i = 0; i < total; ++i) {
    char handle[8], cid[8];
    // The number goes out low byte first, so 260 would be 04:01. The text needs six characters
    // with its terminator and fits the buffer.
    std::snprintf(handle, sizeof handle, "%02X:%02X", unsigned(i & 0xFF), unsigned(i >> 8));
    std::snprintf(cid, sizeof cid, "%02X:%02X", unsigned(i & 0xFF), unsigned(i >> 8));
    // Sent without waiting for each event, unlike inject(); the two waits after the loop cover
    // them all.
    ASSERT_EQ(sim.control("all", std::string("event 6 00:00:00:11:22:33:44:55:66:") + handle + ":08:28:00:00:00:F4:01:00"), "ok");
    ASSERT_EQ(sim.control("all", std::string("event 48 00:00:") + cid + ":01:00:07"), "ok");
  }
  // Waits for the total count since the feature was created, so the histories are complete when
  // they are read.
  ASSERT_TRUE(d->connection().wait_for_event(kLinkEstablished, 60, total));
  ASSERT_TRUE(d->l2cap().wait_for_event(kL2capData, 60, total));
  auto connections = d->connection().get_connections();
  ASSERT_EQ(connections.size(), bound);
  EXPECT_EQ(connections.front()["connection_handle"], 6) << "the oldest six were dropped";
  EXPECT_EQ(connections.back()["connection_handle"], total - 1);
  auto history = d->l2cap().history();
  ASSERT_EQ(history.size(), bound);
  EXPECT_EQ(history.front()["CID"], 6);
  EXPECT_EQ(d->connection().events_counter().get_event_count(kLinkEstablished), total) << "counts go on";
}

// The device core against simulated boards on real pseudo-terminals.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ble_device/ble_device.hpp"
#include "tests/ble_device/linked_boards.hpp"
#include "tests/support/sim_process.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;
using ble_device::BleDevice;
using ble_device::BleDeviceLoggingLevel;
using ble_device::Feature;
using korvane::test::TempDir;
using korvane::test::SimProcess;
using korvane::test::read_file;
using korvane::test::scenario;

namespace {

// The event that answers get_address. Initialising a device requests it once, so a fresh device
// has already counted one.
constexpr int64_t kAddressEvent = 32;

// A board without the connection feature, so event 32 always reaches common.
const char* kPeripheralOnly = R"({"name": "key", "preset": "key", "capabilities": ["RTLS_CAP_PERIPHERAL"]})";

}  // namespace

// Initialising reads the board's address, and identifier, address mode and round-trip time are
// filled in when it returns. A board in public mode has no resolvable address to report.
TEST(BleDevice, InitialisesABoardAndReadsItsAddress) {
  SimProcess sim({"--boards", "key"});
  TempDir dir{"korvane-devtest"};
  BleDevice device(sim.pty("key"), dir.path / "dev.txt", BleDeviceLoggingLevel::NONE);
  ASSERT_TRUE(device.initialize());
  ASSERT_TRUE(device.device_node());
  EXPECT_EQ(device.device_node()->identifier(), "66:55:44:33:22:11");
  EXPECT_EQ(device.id_addr(), "66:55:44:33:22:11");
  EXPECT_EQ(device.addr_mode(), "ADDRMODE_PUBLIC");
  EXPECT_FALSE(device.rp_addr());
  EXPECT_GT(device.get_rtt(), 0.0);
  ASSERT_TRUE(device.common());
  EXPECT_EQ(device.common()->events_counter().get_event_count(kAddressEvent), 1u) << "event 32 went to common";
  EXPECT_FALSE(std::filesystem::exists(dir.path / "dev.txt")) << "level NONE writes no file";
  // done() may be called again, and the destructor runs after it as well; neither may fail on a
  // device that is already stopped.
  device.done();
  device.done();
}

// Each mode runs on a board of its own that reports the same resolvable address, so only the mode
// decides whether the device keeps it. Public and random drop it, and the two modes after random
// keep it, ADDRTYPE_NONE included.
TEST(BleDevice, KeepsTheResolvableAddressOnlyAboveRandomMode) {
  struct Case {
    const char* mode;
    bool keeps_rp;
  };
  for (auto c : {Case{"ADDRMODE_PUBLIC", false}, Case{"ADDRMODE_RANDOM", false}, Case{"ADDRMODE_RP_WITH_PUBLIC_ID", true},
                 Case{"ADDRTYPE_NONE", true}}) {
    TempDir dir{"korvane-devtest"};
    // The address mode is pasted into the scenario's JSON, which makes it the one difference
    // between the boards.
    SimProcess sim({"--scenario", scenario(dir, std::string("{\"name\": \"b\", \"preset\": \"key\", \"address_mode\": \"") +
                                                    c.mode + "\", \"rp_address\": \"5A:00:00:00:00:01\"}")});
    BleDevice device(sim.pty("b"), dir.path / "dev.txt", BleDeviceLoggingLevel::NONE);
    ASSERT_TRUE(device.initialize()) << c.mode;
    EXPECT_EQ(device.addr_mode(), c.mode);
    EXPECT_EQ(device.rp_addr().has_value(), c.keeps_rp) << c.mode;
    if (c.keeps_rp) {
      EXPECT_EQ(device.rp_addr(), "5A:00:00:00:00:01");
    }
  }
}

// The board opens but answers nothing. initialize() reports that by returning false and printing a
// line, not by throwing, and it leaves no device node.
TEST(BleDevice, ASilentBoardFailsInitialiseAndDoneStillStopsIt) {
  TempDir dir{"korvane-devtest"};
  SimProcess sim({"--scenario", scenario(dir, R"({"name": "b", "preset": "key", "faults": {"silent": true}})")});
  BleDevice device(sim.pty("b"), dir.path / "dev.txt", BleDeviceLoggingLevel::NONE);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(device.initialize());
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("The given device is not identified as RTLS type\n"), std::string::npos) << out;
  EXPECT_FALSE(device.device_node());
  // The port was opened although initialisation failed, so done() has to cope with a half-started
  // device, twice.
  device.done();
  device.done();
}

// A feature's wait is about a count since the feature was created: it succeeds once the type has
// been seen the requested number of times, however long ago that was. This differs from the
// device's own wait, which takes events out of a list.
TEST(BleDevice, FeatureWaitsCountFromCreation) {
  TempDir dir{"korvane-devtest"};
  SimProcess sim({"--scenario", scenario(dir, kPeripheralOnly)});
  BleDevice device(sim.pty("key"), dir.path / "dev.txt", BleDeviceLoggingLevel::NONE);
  ASSERT_TRUE(device.initialize());
  auto* common = device.common();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(common->wait_for_event(kAddressEvent, 5)) << "already counted: at once";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);

  testing::internal::CaptureStdout();
  // The last argument asks for two events and only the one from initialisation has been counted,
  // so the wait runs out and prints its message.
  EXPECT_FALSE(common->wait_for_event(kAddressEvent, 0.2, 2));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Timeout reached after 0.2 sec while waiting for event type 32\n");

  // Brings the count to two, and the same wait that timed out above now succeeds.
  common->get_address();
  auto second = common->wait_for_event(kAddressEvent, 5, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("event"), 32);
  EXPECT_EQ(second->at("id_address"), "66:55:44:33:22:11");
  // 18 isn't in the common event enumeration. Such a type is refused at once instead of being
  // waited for.
  EXPECT_THROW(common->wait_for_event(18, 1), std::invalid_argument);
}

// The device's wait consumes what it returns: one event in the list satisfies one wait. Two waits
// for the same type therefore need two events.
TEST(BleDevice, DeviceWaitsTakeTheOldestEventOfTheirType) {
  TempDir dir{"korvane-devtest"};
  SimProcess sim({"--scenario", scenario(dir, kPeripheralOnly)});
  BleDevice device(sim.pty("key"), dir.path / "dev.txt", BleDeviceLoggingLevel::NONE);
  ASSERT_TRUE(device.initialize());
  EXPECT_TRUE(device.wait_for_event(kAddressEvent, 1)) << "the address event of initialisation";
  EXPECT_FALSE(device.wait_for_event(kAddressEvent, 0.2)) << "taken, so the next wait times out";
  size_t before = device.all_event_list().size();
  EXPECT_FALSE(device.wait_for_event(kAddressEvent, 0.1));
  EXPECT_EQ(device.all_event_list().size(), before) << "a timeout leaves the list alone";
  // The event arrives while no wait for its type runs; the next wait still takes it.
  auto arrival = device.arm_wait_for_any_event();
  device.common()->get_address();
  // The type is optional, and -1 stands in for a timeout so that the comparison fails cleanly.
  EXPECT_EQ(arrival.wait(5).first.value_or(-1), kAddressEvent);
  EXPECT_TRUE(device.wait_for_event(kAddressEvent, 1));
}

// Events that came before the call don't count: the address event of initialisation is still
// listed, yet the first wait returns an empty type and an empty record.
TEST(BleDevice, WaitForAnyEventGetsTheFirstEventAfterTheCall) {
  TempDir dir{"korvane-devtest"};
  SimProcess sim({"--scenario", scenario(dir, kPeripheralOnly)});
  BleDevice device(sim.pty("key"), dir.path / "dev.txt", BleDeviceLoggingLevel::NONE);
  ASSERT_TRUE(device.initialize());
  auto [none_type, none_record] = device.wait_for_any_event(0.2);
  EXPECT_FALSE(none_type);
  EXPECT_FALSE(none_record);
  // The delay lets the wait below begin before the request goes out; an event that arrived earlier
  // would not end it.
  std::thread trigger([&] {
    std::this_thread::sleep_for(100ms);
    device.common()->get_address();
  });
  auto [type, record] = device.wait_for_any_event(3);
  // Joined before the fatal assertion, since leaving the function with a joinable std::thread
  // would terminate the process.
  trigger.join();
  EXPECT_EQ(type, kAddressEvent);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("address_mode"), 0);
  EXPECT_TRUE(device.all_event_list().is_event_in_list(kAddressEvent)) << "the event stays in the list";
}

// The board has only the peripheral capability, so no feature takes its connection events. They
// and the debug message land in the unknown list, and the receiver must carry on afterwards.
TEST(BleDevice, KeepsWhatNoFeatureClaimsAsUnknown) {
  TempDir dir{"korvane-devtest"};
  SimProcess sim({"--scenario", scenario(dir, kPeripheralOnly)});
  BleDevice device(sim.pty("key"), dir.path / "dev.txt", BleDeviceLoggingLevel::NONE);
  ASSERT_TRUE(device.initialize());
  // rfind with position 0 tests for a prefix, so whatever follows "ok" in the answer is accepted.
  EXPECT_EQ(sim.control("key", "debug 7 hello").rfind("ok", 0), 0u);
  EXPECT_EQ(sim.control("key", "flood start conn_event 200 3").rfind("ok", 0), 0u);
  // Polls for at most 100 * 20 ms = 2 s until the debug event and three connection events are
  // there.
  for (int i = 0; i < 100 && device.unknown_event_list().size() < 4; ++i) std::this_thread::sleep_for(20ms);
  auto unknown = device.unknown_event_list().entries();
  ASSERT_GE(unknown.size(), 4u);
  EXPECT_EQ(unknown[0].event_type, -1) << "a debug event is not an NWP event";
  EXPECT_EQ(unknown[0].data_from_event["command"], "RTLS_EVT_DEBUG");
  EXPECT_TRUE(unknown[1].data_from_event.is_string()) << "an unclaimed NWP event keeps its data text";
  EXPECT_TRUE(device.all_event_list().is_event_in_list(unknown[1].event_type));
  // The count of two is the address event of initialisation plus this one, which arrives after the
  // unclaimed events.
  device.common()->get_address();
  EXPECT_TRUE(device.common()->wait_for_event(kAddressEvent, 3, 2)) << "the receiver goes on";
}

TEST(BleDevice, LogsToItsFileAtItsLevel) {
  SimProcess sim({"--boards", "key"});
  TempDir dir{"korvane-devtest"};
  {
    // The inner scope destroys the device, so its log file is finished before it is read.
    BleDevice device(sim.pty("key"), dir.path / "debug.txt", BleDeviceLoggingLevel::DEBUG);
    ASSERT_TRUE(device.initialize());
  }
  auto text = read_file(dir.path / "debug.txt");
  EXPECT_NE(text.find("     root -    DEBUG - Device info : "), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("Capability: ['RTLS_CAP_PERIPHERAL', 'RTLS_CAP_CONNECTION', "), std::string::npos);
  EXPECT_NE(text.find("NODE : 66:55:44:33:22:11 NWP_COMMON_DEVICE_ADDRESS --> {'type': 'Event', 'command': 'NWP', "
                      "'payload': {'event_type': 32, 'data': "),
            std::string::npos);
  EXPECT_NE(text.find("Device Address Mode   : ADDRMODE_PUBLIC\nID Address            : 66:55:44:33:22:11\n"),
            std::string::npos);
  EXPECT_NE(text.find("rtlsnode -     INFO - "), std::string::npos) << "records of the whole process reach the file";
  EXPECT_EQ(text.rfind("[", 0), 0u);

  {
    // ALL lets through the records of the process but not the device's own lines, which makes it
    // the less talkative choice for device details than DEBUG.
    BleDevice device(sim.pty("key"), dir.path / "all.txt", BleDeviceLoggingLevel::ALL);
    ASSERT_TRUE(device.initialize());
  }
  auto all = read_file(dir.path / "all.txt");
  EXPECT_NE(all.find("rtlsnode -     INFO - "), std::string::npos);
  EXPECT_EQ(all.find("Device info : "), std::string::npos) << "the device's own lines are written at level 0";
}

TEST(BleDevice, WritesItsLogOutWhileTheBoardIsOpen) {
  SimProcess sim({"--boards", "key"});
  TempDir dir;
  BleDevice device(sim.pty("key"), dir.path / "open.txt", BleDeviceLoggingLevel::DEBUG);
  ASSERT_TRUE(device.initialize());
  device.add_user_log("a line of the open board");
  // Written out within the flush period, not when 64 KiB have gathered or the board is closed.
  std::string text;
  // Reads the file again every 20 ms, for up to 5 s, while the device stays open, so neither
  // closing nor destroying it can be what wrote the line.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       text.find("a line of the open board") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    text = read_file(dir.path / "open.txt");
  }
  EXPECT_NE(text.find("DEBUG - a line of the open board\n"), std::string::npos) << text.size() << " bytes written";
  EXPECT_NE(text.find("Capability: ['RTLS_CAP_PERIPHERAL'"), std::string::npos) << "the earlier lines with it";
}

// A board's events are routed on the thread that reads its port; closing the device while the
// board floods must wait for a burst being routed and route none after, whether done() is called
// first or the device just goes away.
TEST(BleDevice, ClosingWhileTheBoardFloodsRoutesNothingAfterwards) {
  for (const bool done_first : {true, false}) {
    SCOPED_TRACE(done_first ? "done() then the destructor" : "the destructor alone");
    SimProcess sim({"--boards", "monitor"});
    TempDir dir{"korvane-devtest"};
    // Held by pointer so that the test decides when the destructor runs, with the flood still
    // going.
    auto device = std::make_unique<BleDevice>(sim.pty("monitor"), dir.path / "dev.txt", BleDeviceLoggingLevel::NONE);
    ASSERT_TRUE(device->initialize());
    ASSERT_EQ(sim.control("monitor", "flood start cm_report 2000").rfind("ok", 0), 0u);
    const uint64_t start = device->event_mark();
    // Waits until more than 500 further events have been routed, so the closing below meets a
    // steady stream and not the first few reports.
    const bool flowing = device->signal().wait_until(std::chrono::steady_clock::now() + 5s,
                                                     [&] { return device->event_mark() > start + 500; });
    ASSERT_TRUE(flowing) << "the flood reaches the device";
    EXPECT_GT(device->cm().events_counter().get_event_count(static_cast<int64_t>(ble_device::CmEventType::NWP_CM_REPORT)), 0u)
        << "the reports reach the connection-monitor feature";
    if (done_first) {
      device->done();
      // The mark rises with routed events. If it is the same after a second done(), the board's
      // continued sending no longer reaches the device.
      const uint64_t at_done = device->event_mark();
      device->done();
      EXPECT_EQ(device->event_mark(), at_done) << "nothing routed once done() returned";
    }
    // In the second pass this is the only thing that stops the receiver. The flood is ended on the
    // board only afterwards.
    device.reset();
    sim.control("monitor", "flood stop");
  }
}

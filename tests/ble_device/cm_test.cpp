// Connection monitoring through the device API between simulated boards: a car linked to a key
// serves the link's state, a monitor synchronises and reports its packets, forwarded updates
// keep it in step; each way monitoring ends; the command payloads; one object used by two
// threads at once; and the records of the monitor's events.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "ble_device/ble_device_cm.hpp"
#include "ble_device/wire/connection_wire.hpp"
#include "tests/ble_device/linked_boards.hpp"

using namespace korvane::test;
using ble_device::BleDeviceCm;

namespace {

constexpr int64_t kServingData = 17;
constexpr int64_t kReport = 18;
constexpr int64_t kStart = 19;
constexpr int64_t kStop = 20;
constexpr int64_t kConnUpdate = 21;
constexpr int64_t kFollowCentral = 1;  // CM_CONNECTION_ROLE_PERIPHERAL: the car is the central

struct MonitorBoards {
  SimProcess sim{{"--boards", "key,car,monitor"}};
  TempDir dir{"korvane-linktest"};
  std::unique_ptr<BleDevice> key = open_device(sim, "key", dir);
  std::unique_ptr<BleDevice> car = open_device(sim, "car", dir);
  std::unique_ptr<BleDevice> monitor = open_device(sim, "monitor", dir);
  int64_t handle = link_to_first_board(*key, *car);

  ordered_json serving_data() {
    car->cm().start_cm_serving(handle);
    auto d = car->wait_for_event(kServingData, 10);
    if (!d || !d->contains("data")) throw std::runtime_error("no NWP_CM_SERVING_DATA");
    return *d;
  }
  // Starts the monitor with the window armed before the command, and returns the first start or
  // stop event it reports.
  std::pair<std::optional<int64_t>, ordered_json> start(const ordered_json& serving, int64_t role, int64_t conn_timeout = 5000) {
    auto wait = monitor->arm_wait_for_any_event();
    monitor->cm().start_monitoring(1000, 0, conn_timeout, 3, 4, role, serving["data_len"], serving["data"]);
    for (;;) {
      auto [type, record] = wait.wait(10);
      if (!type || *type == kStart || *type == kStop) return {type, record.value_or(nullptr)};
    }
  }
  size_t reports() const { return monitor->cm().events_counter().get_event_count(kReport); }
};

}  // namespace

TEST(ConnectionMonitor, FollowsTheLinkReportsItsPacketsAndStopsOnRequest) {
  MonitorBoards b;
  ASSERT_TRUE(b.car->has_feature(ble_device::Feature::cm));
  ASSERT_TRUE(b.monitor->has_feature(ble_device::Feature::cm));
  auto serving = b.serving_data();
  EXPECT_EQ(serving["data"].size(), serving["data_len"].get<size_t>());

  auto [type, start] = b.start(serving, kFollowCentral);
  ASSERT_EQ(type, kStart) << start;
  EXPECT_EQ(start["connection_handle"], b.handle);
  EXPECT_EQ(start["address_type"], 0);
  EXPECT_EQ(start["dev_address"], ordered_json(kFirstBoardWire)) << "the car's peer, least significant byte first";
  std::vector<std::string> keys;
  for (auto it = start.begin(); it != start.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, std::vector<std::string>({"event", "access_addr", "connection_handle", "address_type", "dev_address"}));

  auto report = b.monitor->cm().wait_for_event(kReport, 10, 10);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["connection_handle"], b.handle);
  EXPECT_EQ((*report)["conn_role"], kFollowCentral);
  EXPECT_LT((*report)["rssi"].get<int>(), 0) << "RSSI is signed";
  EXPECT_LE((*report)["channel"].get<int>(), 36);

  // A parameter update on the car, passed on by a forwarding thread as the car-access
  // application does, keeps the monitor in step.
  std::jthread forwarder([&](std::stop_token stop) {
    while (!stop.stop_requested())
      if (auto u = b.car->wait_for_event(kConnUpdate, 0.2)) b.monitor->cm().update_conn(*u);
  });
  const size_t updates = b.car->cm().events_counter().get_event_count(kConnUpdate);
  ASSERT_EQ(b.sim.control("car", "cm_update params"), "ok");
  auto update = b.car->cm().wait_for_event(kConnUpdate, 10, updates + 1);
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["update_type"], "CM_PARAM_UPDATE_EVT");
  EXPECT_EQ((*update)["access_addr"], start["access_addr"]);
  EXPECT_EQ((*update)["connection_handle"], b.handle);
  const size_t before = b.reports();
  EXPECT_TRUE(b.monitor->cm().wait_for_event(kReport, 10, before + 20)) << "reports go on after the update";
  EXPECT_FALSE(b.monitor->all_event_list().is_event_in_list(kStop));

  b.monitor->cm().stop_monitoring(b.handle);
  auto stop = b.monitor->wait_for_event(kStop, 10);
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["stop_reason"], "CM_USER_TERM");
  EXPECT_EQ((*stop)["access_addr"], start["access_addr"]);
}

TEST(ConnectionMonitor, EndsWithTheReasonOfWhatWentWrong) {
  struct Case {
    const char* name;
    std::function<void(MonitorBoards&, ordered_json&)> before_start;
    int64_t role;
    std::function<void(MonitorBoards&)> after_start;
    const char* reason;
  };
  const Case cases[] = {
      {"wrong role", nullptr, 2, nullptr, "CM_SYNC_FAILED"},
      {"undetermined role", nullptr, 0, nullptr, "CM_SYNC_FAILED"},
      {"altered block", [](MonitorBoards&, ordered_json& s) { s["data"][6] = s["data"][6].get<int>() ^ 0x40; },
       kFollowCentral, nullptr, "CM_SYNC_FAILED"},
      {"the link goes away", nullptr, kFollowCentral,
       [](MonitorBoards& b) {
         using namespace ble_device::wire;
         send_nwp(*b.car, AppSpecifier::APP_SPECIFIER_CONNECTION,
                  static_cast<uint8_t>(ConnectionCommands::CONNECTION_CMD_TERMINATE_LINK), terminateLinkCmdLayout(),
                  {{"connection_handle", b.handle}});
       },
       "CM_SUPERVISION_TIMEOUT"},
      {"an update is not forwarded", nullptr, kFollowCentral,
       [](MonitorBoards& b) { ASSERT_EQ(b.sim.control("car", "cm_update chan_map"), "ok"); }, "CM_SUPERVISION_TIMEOUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorBoards b;
    auto serving = b.serving_data();
    if (c.before_start) c.before_start(b, serving);
    auto [type, record] = b.start(serving, c.role, 500);
    if (std::string(c.reason) != "CM_SYNC_FAILED") {
      ASSERT_EQ(type, kStart) << record;
      c.after_start(b);
      auto stop = b.monitor->wait_for_event(kStop, 10);
      ASSERT_TRUE(stop);
      record = *stop;
    } else {
      ASSERT_EQ(type, kStop) << record;
      EXPECT_EQ(b.reports(), 0u);
    }
    EXPECT_EQ(record["stop_reason"], c.reason);
  }
}

TEST(ConnectionMonitor, CommandPayloadsAreBuiltAsLaidOut) {
  MonitorBoards b;
  auto& cm = b.monitor->cm();
  EXPECT_THROW(cm.start_monitoring(0, 0, 5000, 6, 4, 0, 3, ordered_json::array({1, 2})), tesk::BuildError)
      << "data_len is the caller's and must match the data";
  EXPECT_THROW(cm.start_monitoring(-1), tesk::BuildError);
  EXPECT_THROW(cm.update_conn({{"access_addr", 1}, {"event_counter", 2}, {"update_type", 0}, {"data_len", 0}}),
               tesk::BuildError)
      << "a record without data";
  EXPECT_THROW(cm.update_conn(ordered_json::array()), tesk::BuildError);

  cm.start_monitoring();
  cm.update_conn({{"event", kConnUpdate}, {"connection_handle", 0x1234}, {"access_addr", 0x8E89BED6},
                   {"event_counter", 7}, {"update_type", "CM_CHAN_MAP_UPDATE_EVT"}, {"data_len", 0},
                   {"data", ordered_json::array()}});
  cm.stop_monitoring(9);  // nothing is followed on handle 9: the board refuses with a status event
  ASSERT_TRUE(b.monitor->wait_for_event(kCommandStatus, 10));
  auto log = received(b.sim, "monitor", 4);
  ASSERT_EQ(log.size(), 4u) << log.dump();
  EXPECT_EQ(log[0]["app"], 7) << "the refused calls sent nothing after the address request: " << log;
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(log[i]["app"], 6);
  EXPECT_EQ(log[1]["cmd"], 1);
  EXPECT_EQ(log[1]["data"], "00:00:00:00:00:00:00:00:88:13:00:00:06:04:00:00:00") << "17 bytes of defaults";
  EXPECT_EQ(log[2]["cmd"], 3);
  EXPECT_EQ(log[2]["data"], "D6:BE:89:8E:07:00:01:00") << "8 bytes, the handle left out";
  EXPECT_EQ(log[3]["cmd"], 2);
  EXPECT_EQ(log[3]["data"], "09:00");
}

TEST(ConnectionMonitor, TwoThreadsOnOneObjectNeverMixTheirCommands) {
  MonitorBoards b;
  auto& cm = b.monitor->cm();
  constexpr int kEach = 30;  // the board keeps its latest 64 commands
  const ordered_json update{{"access_addr", 0x01020304}, {"event_counter", 5}, {"update_type", 2}, {"data_len", 2},
                            {"data", {0xAA, 0xBB}}};
  std::thread forwarding([&] {
    for (int i = 0; i < kEach; ++i) cm.update_conn(update);
  });
  for (int i = 0; i < kEach; ++i) cm.start_monitoring(1, 2, 3, 1, 5, 6, 3, ordered_json::array({7, 8, 9}));
  forwarding.join();
  cm.stop_monitoring(9);
  ASSERT_TRUE(b.monitor->wait_for_event(kCommandStatus, 10));
  auto log = received(b.sim, "monitor", 2 * kEach + 1);
  ASSERT_EQ(log.size(), 2u * kEach + 1);
  int starts = 0, updates = 0;
  for (size_t i = 0; i + 1 < log.size(); ++i) {
    if (log[i]["cmd"] == 1 && log[i]["data"] == "01:00:00:00:02:00:00:00:03:00:00:00:01:05:06:03:00:07:08:09") ++starts;
    else if (log[i]["cmd"] == 3 && log[i]["data"] == "04:03:02:01:05:00:02:02:AA:BB") ++updates;
    else ADD_FAILURE() << "a mixed command: " << log[i];
  }
  EXPECT_EQ(starts, kEach);
  EXPECT_EQ(updates, kEach);
}

TEST(ConnectionMonitor, AnArmedWaitKeepsTheStartThatCameBeforeTheWait) {
  MonitorBoards b;
  auto serving = b.serving_data();
  auto wait = b.monitor->arm_wait_for_any_event();
  b.monitor->cm().start_monitoring(0, 0, 5000, 3, 4, kFollowCentral, serving["data_len"], serving["data"]);
  // The start and the first reports arrive before anybody waits.
  ASSERT_TRUE(b.monitor->cm().wait_for_event(kReport, 10, 4));
  auto [late_type, late] = b.monitor->wait_for_any_event(5);
  EXPECT_EQ(late_type, kReport) << "a wait opened now only sees what comes next";
  auto [type, record] = wait.wait(5);
  EXPECT_EQ(type, kStart) << "the armed wait still has the first event after the command";
  auto [next, unused] = wait.wait(5);
  EXPECT_EQ(next, kReport) << "and then the ones after it, in order";
  EXPECT_TRUE(b.monitor->all_event_list().is_event_in_list(kStart)) << "the event also stays in the device's list";
}

TEST(ConnectionMonitor, RecordsOfTheMonitorsEvents) {
  BleDeviceCm cm(nullptr, nullptr, true, 50);
  auto event = [](std::vector<uint8_t> data) {
    tesk::TESKMessage m;
    m.type = tesk::TESKTypes::AsyncReq;
    m.subsystem = rtls::kRtlsSubsystem;
    m.command = static_cast<uint8_t>(rtls::Command::NWP);
    m.data = std::move(data);
    return m;
  };
  auto report = cm.message_parser(event({18, 0, 0x34, 0x12, 27, 0, 0, 1, 0xC4, 17, 1, 0}));
  EXPECT_EQ(report, (ordered_json{{"event", 18}, {"connection_handle", 0x1234}, {"packet_len", 27}, {"status", 0},
                                  {"conn_role", 1}, {"rssi", -60}, {"channel", 17}, {"sn", 1}, {"nesn", 0}}));
  struct Stop {
    uint8_t reason;
    ordered_json name;
  };
  for (auto s : {Stop{0, "CM_SUPERVISION_TIMEOUT"}, Stop{1, "CM_USER_TERM"}, Stop{2, "CM_SYNC_FAILED"}, Stop{9, 9}}) {
    auto stop = cm.message_parser(event({20, 0, 0xD6, 0xBE, 0x89, 0x8E, 3, 0, 1, 1, 2, 3, 4, 5, 6, s.reason}));
    EXPECT_EQ(stop["stop_reason"], s.name);
    EXPECT_EQ(stop["access_addr"], 0x8E89BED6u);
    EXPECT_EQ(stop["connection_handle"], 3);
    EXPECT_EQ(stop["dev_address"], ordered_json::array({1, 2, 3, 4, 5, 6}));
  }
  auto update = cm.message_parser(event({21, 0, 3, 0, 0xD6, 0xBE, 0x89, 0x8E, 9, 0, 1, 2, 0xAA, 0xBB, 0xFF}));
  EXPECT_EQ(update, (ordered_json{{"event", 21}, {"connection_handle", 3}, {"access_addr", 0x8E89BED6u},
                                  {"event_counter", 9}, {"update_type", "CM_CHAN_MAP_UPDATE_EVT"}, {"data_len", 2},
                                  {"data", {0xAA, 0xBB}}}))
      << "the handle comes before the access address; bytes after the data are ignored";
  auto serving = cm.message_parser(event({17, 0, 0, 0}));
  EXPECT_EQ(serving, (ordered_json{{"event", 17}, {"data_len", 0}, {"data", ordered_json::array()}}));
  EXPECT_EQ(cm.events_counter().get_event_count(20), 4u);
  EXPECT_EQ(cm.message_parser(event({19, 0, 1})), "01") << "too short for its layout: the data text";
}

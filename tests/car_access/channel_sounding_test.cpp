// The Channel Sounding resources against a car and a key simulated on real pseudo-terminals,
// opened by real devices and linked over the simulator's radio; requests go through the router
// the HTTP server uses.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "ble_device/ble_device.hpp"
#include "ble_device/ble_device_cs.hpp"
#include "ble_device/wire/central_wire.hpp"
#include "ble_device/wire/peripheral_wire.hpp"
#include "car_access/car_access_api.hpp"
#include "car_access/channel_sounding.hpp"
#include "car_access/initialize_devices.hpp"
#include "tests/support/sim_process.hpp"

using namespace std::chrono_literals;
using ble_device::BleDevice;
using ble_device::BleDeviceLoggingLevel;
using korvane::ordered_json;
using car_access::CarAccessBleDevice;
using car_access::SoundingLoop;
using korvane::test::SimProcess;
namespace wire = ble_device::wire;

namespace {

constexpr int64_t kLinkEstablished = 6, kSecurityDone = 67, kDistance = 96, kExtended = 97;

std::shared_ptr<CarAccessBleDevice> open_board(const std::string& port) {
  auto d = std::make_shared<CarAccessBleDevice>(port, std::filesystem::temp_directory_path() / "unused.txt",
                                       BleDeviceLoggingLevel::NONE);
  if (!d->initialize()) throw std::runtime_error("board on " + port + " did not initialise");
  return d;
}

void send_nwp(BleDevice& d, wire::AppSpecifier app, uint8_t cmd, const tesk::Bytes& payload) {
  d.device_node()->rtls().nwpAsyncCmdReq({wire::to_u8(app), cmd, payload.size(), ordered_json(payload)});
}

// Polls a condition at a relaxed pace; for conditions no event of ours announces.
bool eventually(const std::function<bool()>& ok, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

class ChannelSoundingResources : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--boards", "key,car,candidate"});
    // Three boards open in parallel: each initialisation waits about two seconds for its board.
    auto k = std::async(std::launch::async, [&] { return open_board(sim_->pty("key")); });
    auto c = std::async(std::launch::async, [&] { return open_board(sim_->pty("car")); });
    auto b = std::async(std::launch::async, [&] { return open_board(sim_->pty("candidate")); });
    key_ = k.get(), car_ = c.get(), bare_ = b.get();
    for (const auto& d : {key_, car_, bare_}) car_access::DEVICES().append(d);
    car_access::build_api(router_);
  }
  void TearDown() override {
    SoundingLoop::instance().stop();
    car_access::InitializeDevices::close_all();
  }

  // The key advertises, the car connects to it; the car is the link's central.
  void link() {
    send_nwp(*key_, wire::AppSpecifier::APP_SPECIFIER_PERIPHERAL, 0,
             wire::advertiseStartCmdLayout().encode({{"duration_or_max_events", 0}, {"enable_options", 0}, {"adv_handle", 0}}));
    send_nwp(*car_, wire::AppSpecifier::APP_SPECIFIER_CENTRAL, 2,
             wire::connectCmdLayout().encode(
                 {{"address_type", 0}, {"address", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}}, {"phy", 1}, {"timeout", 0}}));
    ASSERT_TRUE(car_->wait_for_event(kLinkEstablished, 10)) << "the car linked to the key";
  }

  ordered_json post(const std::string& path, const ordered_json& body) {
    korvane::web::HttpRequest r;
    r.method = "POST";
    r.path = r.target = path;
    r.body = korvane::json_text(body);
    auto a = router_.dispatch(r);
    EXPECT_EQ(a.status, 200) << a.body;
    return ordered_json::parse(a.body);
  }
  ordered_json setup(int role, int handle = 0) {
    return post("/channel-sounding/api/channel-sounding/setup",
                {{"carNodeComport", car_->device_comport()}, {"connectionRole", role}, {"connectionHandle", handle}});
  }
  ordered_json sounding(const ordered_json& enable) {
    return post("/channel-sounding/api/channel-sounding", {{"carNodeComport", car_->device_comport()}, {"enable", enable}});
  }
  size_t distances(int64_t type = kDistance) const { return ble_device::cs_of(*car_)->events_counter().get_event_count(type); }

  std::unique_ptr<SimProcess> sim_;
  std::shared_ptr<CarAccessBleDevice> key_, car_, bare_;
  korvane::web::Router router_;
};

TEST_F(ChannelSoundingResources, SetsUpForEitherRoleAndSecuresOnlyAsCentral) {
  ASSERT_NO_FATAL_FAILURE(link());
  struct Case {
    int role;
    bool secured;
  };
  for (auto c : {Case{4, false}, Case{8, true}}) {
    const size_t before = ble_device::cs_of(*car_)->events_counter().get_event_count(kSecurityDone);
    const auto a = setup(c.role);
    EXPECT_EQ(a, ordered_json({{"success", true}, {"message", "Channel sounding setup complete"}})) << c.role;
    EXPECT_EQ(ble_device::cs_of(*car_)->events_counter().get_event_count(kSecurityDone) - before, c.secured ? 1u : 0u)
        << "role " << c.role;
  }
}

TEST_F(ChannelSoundingResources, AnswersFailuresWithTheirMessages) {
  const std::string setup_keys = "carNodeComport, connectionRole and connectionHandle are required";
  const std::string sounding_keys = "carNodeComport and enable are required";
  const std::string no_cs = "Board " + bare_->board_name() + " has no cs feature (capability RTLS_CAP_CS not set)";
  struct Case {
    const char* path;
    ordered_json body;
    std::string message;
  };
  const std::string setup_path = "/channel-sounding/api/channel-sounding/setup";
  const std::string sounding_path = "/channel-sounding/api/channel-sounding";
  const Case cases[] = {
      {setup_path.c_str(), {{"carNodeComport", "/dev/none"}, {"connectionRole", 8}, {"connectionHandle", 0}}, setup_keys},
      {setup_path.c_str(), {{"carNodeComport", car_->device_comport()}, {"connectionHandle", 0}}, setup_keys},
      {setup_path.c_str(), {{"carNodeComport", car_->device_comport()}, {"connectionRole", 8}, {"connectionHandle", nullptr}},
       setup_keys},
      {setup_path.c_str(), {{"carNodeComport", bare_->device_comport()}, {"connectionRole", 8}, {"connectionHandle", 0}}, no_cs},
      {sounding_path.c_str(), {{"carNodeComport", "/dev/none"}, {"enable", true}}, sounding_keys},
      {sounding_path.c_str(), {{"carNodeComport", car_->device_comport()}}, sounding_keys},
      {sounding_path.c_str(), {{"carNodeComport", car_->device_comport()}, {"enable", nullptr}}, sounding_keys},
      {sounding_path.c_str(), {{"carNodeComport", bare_->device_comport()}, {"enable", true}}, no_cs},
  };
  for (const auto& c : cases)
    EXPECT_EQ(post(c.path, c.body), ordered_json({{"success", false}, {"message", c.message}})) << korvane::json_text(c.body);
  EXPECT_FALSE(SoundingLoop::instance().running()) << "no failure started a loop";
}

TEST_F(ChannelSoundingResources, LoopRunsUntilStoppedAndASecondStartLeavesItAlone) {
  ASSERT_NO_FATAL_FAILURE(link());
  ASSERT_EQ(setup(8)["success"], true);
  EXPECT_EQ(sounding(true)["message"], "Channel sounding enabled");
  ASSERT_TRUE(eventually([&] { return distances() >= 3; })) << "distance results arrive";
  EXPECT_EQ(sounding("yes"), ordered_json({{"success", true}, {"message", "Channel sounding already running"}}));
  const size_t procedures = SoundingLoop::instance().procedures();
  ASSERT_TRUE(eventually([&] { return SoundingLoop::instance().procedures() >= procedures + 3; }));
  // One loop: each procedure enable gets its own distance, none is taken by a second waiter.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sounding(0), ordered_json({{"success", true}, {"message", "Channel sounding disabled"}}));
  const double stop_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  RecordProperty("stop_latency_ms", std::to_string(stop_ms));
  std::cout << "stop answered after " << stop_ms << " ms" << std::endl;
  EXPECT_FALSE(SoundingLoop::instance().running()) << "the stop answered once the loop had ended";
  const size_t after_stop = SoundingLoop::instance().procedures();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(SoundingLoop::instance().procedures(), after_stop) << "no procedure after the stop";
  EXPECT_EQ(sounding(false)["message"], "Channel sounding disabled") << "stopping when nothing runs";
}

TEST_F(ChannelSoundingResources, LoopStopsItselfWhenAProcedureGivesNoDistance) {
  ASSERT_NO_FATAL_FAILURE(link());
  ASSERT_EQ(setup(8)["success"], true);
  ASSERT_EQ(sim_->control("car", "ranging silent on"), "ok");
  EXPECT_EQ(sounding(true)["message"], "Channel sounding enabled");
  ASSERT_TRUE(eventually([&] { return !SoundingLoop::instance().running(); }, 60s)) << "the loop ended by itself";
  EXPECT_EQ(distances(), 0u);
  ASSERT_EQ(sim_->control("car", "ranging silent off"), "ok");
  EXPECT_EQ(sounding(true)["message"], "Channel sounding enabled") << "a later start runs again";
  EXPECT_TRUE(eventually([&] { return distances() >= 2; }));
}

TEST_F(ChannelSoundingResources, ExtendedResultsKeepTheLoopRunning) {
  ASSERT_NO_FATAL_FAILURE(link());
  ASSERT_EQ(setup(8)["success"], true);
  ASSERT_EQ(sim_->control("car", "ranging extended on"), "ok");
  EXPECT_EQ(sounding(true)["message"], "Channel sounding enabled");
  ASSERT_TRUE(eventually([&] { return distances(kExtended) >= 4; }));
  EXPECT_TRUE(SoundingLoop::instance().running());
  EXPECT_EQ(distances(kDistance), 0u);
}

TEST_F(ChannelSoundingResources, ClosingTheBoardsEndsARunningLoopFirst) {
  ASSERT_NO_FATAL_FAILURE(link());
  ASSERT_EQ(setup(8)["success"], true);
  ASSERT_EQ(sounding(true)["message"], "Channel sounding enabled");
  ASSERT_TRUE(eventually([&] { return distances() >= 2; }));
  korvane::web::HttpRequest r;
  r.method = "DELETE";
  r.path = r.target = "/car_access/api/initialize-devices";
  auto a = router_.dispatch(r);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(ordered_json::parse(a.body), ordered_json({{"success", true}}));
  EXPECT_FALSE(SoundingLoop::instance().running()) << "the loop ended before its board was closed";
  EXPECT_EQ(post("/channel-sounding/api/channel-sounding", {{"carNodeComport", car_->device_comport()}, {"enable", true}}),
            ordered_json({{"success", false}, {"message", "carNodeComport and enable are required"}}))
      << "the board is no longer open";
}

TEST_F(ChannelSoundingResources, ProceduresWithoutALinkFailAndEndTheLoop) {
  // Setup still answers: the board reports the missing link in the records' status.
  ASSERT_EQ(setup(4)["success"], true);
  EXPECT_EQ(sounding(1)["message"], "Channel sounding enabled");
  ASSERT_TRUE(eventually([&] { return !SoundingLoop::instance().running(); }, 60s));
  EXPECT_EQ(distances(), 0u);
}

}  // namespace

// The simulator's ranging: the distance model on its own, and the Channel Sounding module of a
// simulated car seen from the host over real pseudo-terminals.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "ble_device/wire/cs_wire.hpp"
#include "tests/support/sim_process.hpp"
#include "tools/boardsim/ranging_model.hpp"

namespace {

using namespace std::chrono_literals;
using boardsim::RangingModel;
using korvane::ordered_json;
using korvane::test::HostLink;
using korvane::test::SimProcess;
using namespace ble_device::wire;

constexpr uint8_t kCs = 5;

TEST(RangingModel, TheWalkCirclesTheCarBetweenAboutOneAndSevenMetres) {
  RangingModel m;
  m.walk(1.2);
  double lo = 1e9, hi = 0;
  for (double t = 0; t < m.lap_seconds(); t += 0.05) {
    lo = std::min(lo, m.true_distance(t));
    hi = std::max(hi, m.true_distance(t));
  }
  EXPECT_GT(lo, 0.8) << "the key comes close to the car but never reaches it";
  EXPECT_LE(lo, 1.0);
  EXPECT_NEAR(hi, 7.0, 0.05);
  EXPECT_NEAR(m.true_distance(0), m.true_distance(m.lap_seconds()), 0.05) << "a closed path";
  EXPECT_GT(m.lap_seconds(), 10);
}

TEST(RangingModel, NoiseHasTheSetSpreadAndFiguresFallWithDistance) {
  struct Case {
    double metres;
    double sigma;
  };
  double last_quality = 101, last_confidence = 101;
  for (auto c : {Case{1, 0.25}, Case{3, 0.25}, Case{6, 0.4}}) {
    RangingModel m(7);
    m.fixed(c.metres);
    m.set_noise(c.sigma);
    std::vector<double> d;
    double q = 0, conf = 0;
    const int n = 4000;
    for (int i = 0; i < n; ++i) {
      auto s = m.sample(i * 0.1);
      d.push_back(s.measured_m);
      q += s.quality, conf += s.confidence;
      ASSERT_LE(s.quality, 100u);
      ASSERT_LE(s.confidence, 100u);
    }
    const double mean = std::accumulate(d.begin(), d.end(), 0.0) / n;
    double var = 0;
    for (double x : d) var += (x - mean) * (x - mean);
    EXPECT_NEAR(mean, c.metres, 0.03) << c.metres;
    EXPECT_NEAR(std::sqrt(var / n), c.sigma, c.sigma * 0.1) << c.metres;
    EXPECT_LT(q / n, last_quality) << c.metres;
    EXPECT_LT(conf / n, last_confidence) << c.metres;
    last_quality = q / n, last_confidence = conf / n;
  }
}

TEST(BoardsimRanging, ControlCommandsAreCheckedAndAnswered) {
  SimProcess sim({"--boards", "car,candidate"});
  struct Case {
    const char* board;
    const char* command;
    const char* answer_prefix;
  };
  const Case cases[] = {
      {"car", "ranging status", "ok {\"path\": \"walk\""},
      {"car", "ranging fixed 2.5", "ok"},
      {"car", "ranging walk 0.8", "ok"},
      {"car", "ranging noise 0.3", "ok"},
      {"car", "ranging extended on", "ok"},
      {"car", "ranging silent off", "ok"},
      {"car", "ranging fixed -1", "error: distance must be 0..1000 metres"},
      {"car", "ranging noise lots", "error: noise must be"},
      {"car", "ranging silent maybe", "error: ranging silent takes on or off"},
      {"car", "ranging", "error: usage: ranging"},
      {"candidate", "ranging status", "error: board has no Channel Sounding"},
  };
  for (const auto& c : cases) {
    const std::string a = sim.control(c.board, c.command);
    EXPECT_EQ(a.rfind(c.answer_prefix, 0), 0u) << c.command << " → " << a;
  }
  auto status = ordered_json::parse(sim.control("car", "ranging status").substr(3));
  EXPECT_EQ(status["path"], "walk");
  EXPECT_EQ(status["speed"], 0.8);
  EXPECT_EQ(status["noise"], 0.3);
  EXPECT_EQ(status["extended"], true);
}

class LinkedCar : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--boards", "key,car"});
    key_ = std::make_unique<HostLink>(sim_->pty("key"));
    car_ = std::make_unique<HostLink>(sim_->pty("car"));
    key_->send_nwp(1, 0, {0, 0, 0, 0});
    ASSERT_TRUE(key_->wait_event(1));
    car_->send_nwp(0, 2, {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 1, 0, 0});
    ASSERT_TRUE(car_->wait_event(6));
  }
  ordered_json wait(uint16_t type, std::chrono::milliseconds limit = 3s) {
    auto m = car_->wait_event(type, limit);
    if (!m) return nullptr;
    auto r = csEventLayout(type)->decode(m->data);
    EXPECT_TRUE(r.ok()) << r.why;
    return r.record;
  }
  void configure() {
    car_->send_nwp(kCs, 1, {0, 0});
    ASSERT_EQ(wait(64)["status"], 0);
    car_->send_nwp(kCs, 3, {0, 0});
    ASSERT_EQ(wait(67)["status"], 0) << "the car is the link's central";
    tesk::Bytes config{0, 0, 0, 1, 3, 255, 0, 0, 0, 3, 0, 0, 1};
    config.insert(config.end(), 10, 0xFF);
    config.insert(config.end(), {1, 0, 0, 0});
    car_->send_nwp(kCs, 2, config);
    auto done = wait(65);
    ASSERT_EQ(done["status"], 0);
    EXPECT_EQ(done["state"], 1);
    EXPECT_EQ(done["mode_zero_steps"], 3);
  }
  void enable_procedure() { car_->send_nwp(kCs, 10, {0, 0, 0, 1}); }

  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<HostLink> key_, car_;
};

TEST_F(LinkedCar, AProcedureReportsSubeventsThenADistance) {
  ASSERT_NO_FATAL_FAILURE(configure());
  ASSERT_EQ(sim_->control("car", "ranging fixed 2.5"), "ok");
  enable_procedure();
  EXPECT_EQ(wait(68)["status"], 0);
  auto first = wait(69);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["data"].get<std::string>().size(), first["data_len"].get<size_t>() * 3 - 1);
  EXPECT_EQ(first["procedure_done_status"], 1) << "more results follow";
  wait(70);
  auto last = wait(70);
  EXPECT_EQ(last["procedure_done_status"], 0) << "the procedure is complete";
  auto d = wait(96);
  ASSERT_FALSE(d.is_null());
  EXPECT_NEAR(d["distance"].get<double>(), 250, 150) << "centimetres near the fixed distance";
  EXPECT_LE(d["quality"].get<int>(), 100);
}

TEST_F(LinkedCar, ExtendedResultsAndASilentBoardOnRequest) {
  ASSERT_NO_FATAL_FAILURE(configure());
  ASSERT_EQ(sim_->control("car", "ranging extended on"), "ok");
  enable_procedure();
  auto x = wait(97);
  ASSERT_FALSE(x.is_null()) << "the extended form replaces the plain one";
  EXPECT_EQ(x["stepsDataRemote"].size(), 1200u);
  EXPECT_EQ(x["distanceMusic"].size(), 4u);

  ASSERT_EQ(sim_->control("car", "ranging silent on"), "ok");
  enable_procedure();
  EXPECT_FALSE(car_->wait_event(68, 1500ms)) << "a silent board does not answer procedures";
  ASSERT_EQ(sim_->control("car", "ranging silent off"), "ok");
  enable_procedure();
  EXPECT_FALSE(wait(68).is_null());
}

TEST_F(LinkedCar, ThePeripheralMayNotEnableSecurityAndAnUnknownLinkFails) {
  key_->send_nwp(kCs, 3, {0, 0});
  auto m = key_->wait_event(67);
  ASSERT_TRUE(m);
  EXPECT_EQ(csSecurityEnableCompleteLayout().decode(m->data).record["status"], 0x0C);
  car_->send_nwp(kCs, 1, {5, 0});
  EXPECT_EQ(wait(64)["status"], 0x02);
}

}  // namespace

// The staged reset tool against a running simulator, found through the ports file.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/sim_process.hpp"

namespace {

using namespace std::chrono_literals;
using korvane::test::HostLink;
using korvane::test::run_program;
using korvane::test::SimProcess;

std::string tool() { return (korvane::test::dist_dir() / "halden_util" / "halden" / "haldenreset").string(); }

bool answers_identify(HostLink& host, std::chrono::milliseconds timeout = 1s) {
  host.send("IdentifyReq");
  return host.wait_command(3, 0, timeout).has_value();
}

TEST(Haldenreset, ResetAssertDeassertOnASimulatedBoard) {
  SimProcess sim({"--boards", "key,car"});
  const std::string env = "KORVANE_PORTS_FILE=" + sim.ports_file().string();
  const std::string serial = sim.entry("key")["serial_number"];
  HostLink key(sim.pty("key")), car(sim.pty("car"));
  ASSERT_TRUE(answers_identify(key));

  // A link to the key is lost when the key resets.
  key.send_nwp(1, 0, {0, 0, 0, 0});
  ASSERT_TRUE(key.wait_event(1));
  car.send_nwp(0, 2, {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 1, 0, 0});
  ASSERT_TRUE(car.wait_event(6));

  struct Step {
    std::vector<std::string> args;
    bool answers_after;
  };
  const std::vector<Step> steps = {
      {{tool(), "-s", serial, "-d", "200"}, true},
      {{tool(), "-s", serial}, true},
      {{tool(), "-s", serial, "-a", "assert"}, false},
      {{tool(), "-s", serial, "-a", "deassert"}, true},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    auto [code, err] = run_program(steps[i].args, {env});
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(err, "");
    if (i == 0) {
      EXPECT_TRUE(car.wait_event(7)) << "the peer sees the link go";
    }
    // The tool returns once the board has taken the command (after a reset, once it is released):
    // a board held in reset or without power is silent at once, a released one answers once booted.
    if (steps[i].answers_after) {
      EXPECT_TRUE(key.identify_within(5s));
    } else {
      key.drain();
      EXPECT_FALSE(answers_identify(key, 700ms));
    }
  }
  EXPECT_NE(sim.control("key", "status").find("\"links\": 0"), std::string::npos);
}

TEST(Haldenreset, UnknownSerialOrBadArgumentsFailAtOnce) {
  SimProcess sim({"--boards", "key"});
  const std::string env = "KORVANE_PORTS_FILE=" + sim.ports_file().string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{tool(), "-s", "NOPE123"}, {env}, 1, "haldenreset: no probe with serial number NOPE123"},
      {{tool(), "-s", "NOPE123", "-d", "1000"}, {env}, 1, "no probe with serial number NOPE123"},
      {{tool(), "-s", "SIM00000001"}, {"KORVANE_PORTS_FILE=" + (sim.dir() / "missing.json").string()}, 1, "missing or malformed"},
      {{tool()}, {env}, 2, "-s SERIAL is required"},
      {{tool(), "-s", "SIM00000001", "-a", "wiggle"}, {env}, 2, "-a takes assert or deassert"},
      {{tool(), "-s", "SIM00000001", "-d", "soon"}, {env}, 2, "-d takes a delay in milliseconds"},
  };
  for (const auto& c : cases) {
    auto [code, err] = run_program(c.args, c.env);
    EXPECT_EQ(code, c.code) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

}  // namespace

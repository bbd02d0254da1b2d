// Boards that go away and come back, local and behind ser2net (raw TCP and RFC 2217): the device
// notices the loss, and a
// new device on the same port name opens the board again once it is back. The port names are
// links to the simulator's pseudo-terminals, as /dev/serial/by-id links are to a USB probe's.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "ble_device/ble_device.hpp"
#include "halden_util/halden_util.hpp"
#include "korvane/korvane_restapi.hpp"
#include "tests/support/ser2net_process.hpp"
#include "tests/support/sim_process.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;
using korvane::test::Ser2netAccepter;
using korvane::test::Ser2netProcess;
using korvane::test::SimProcess;
namespace fs = std::filesystem;

namespace {

const std::string kKeyId = "66:55:44:33:22:11";

struct Lab {
  Lab() : link(folder.path / "board-key") { plug(); }
  ~Lab() { sim.reset(); }
  // A fresh simulator, the link pointing at its board.
  void plug() {
    sim = std::make_unique<SimProcess>(std::vector<std::string>{"--boards", "key"});
    std::error_code ignored;
    fs::remove(link, ignored);
    fs::create_symlink(sim->pty("key"), link);
  }
  std::unique_ptr<ble_device::BleDevice> open(const std::string& port) {
    auto device = std::make_unique<ble_device::BleDevice>(port, dir / "device.txt", ble_device::BleDeviceLoggingLevel::NONE);
    return device;
  }

  korvane::test::TempDir folder{"korvane-reopen"};
  const fs::path& dir = folder.path;
  fs::path link;
  std::unique_ptr<SimProcess> sim;
};

bool wait_failure(const ble_device::BleDevice& device) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (device.port_failure()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Opens the board on `port`, loses it with its simulator, brings it back and opens it again.
void lose_and_reopen(Lab& lab, const std::string& port) {
  auto device = lab.open(port);
  ASSERT_TRUE(device->initialize());
  EXPECT_EQ(device->id_addr(), kKeyId);
  EXPECT_FALSE(device->port_failure());

  lab.sim->stop();
  ASSERT_TRUE(wait_failure(*device)) << "the loss of the board is noticed";
  EXPECT_NE(device->port_failure()->find(port), std::string::npos) << *device->port_failure();
  EXPECT_THROW(device->common()->get_address(), ble_device::BleDeviceGoneException);
  device->done();

  lab.plug();
  auto again = lab.open(port);
  ASSERT_TRUE(again->initialize()) << "the same port opens once the board is back";
  EXPECT_EQ(again->id_addr(), kKeyId);
  again->done();
}

}  // namespace

TEST(BoardReopen, ALocalBoardOpensAgainOnItsPortWhenItIsBack) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(lose_and_reopen(lab, lab.link.string()));
}

// socket:// and rfc2217:// ports are the same to everything above the serial node.
class BoardReopenRemote : public ::testing::TestWithParam<Ser2netAccepter> {};

INSTANTIATE_TEST_SUITE_P(Accepters, BoardReopenRemote, ::testing::Values(Ser2netAccepter::raw, Ser2netAccepter::rfc2217),
                         [](const auto& info) { return info.param == Ser2netAccepter::raw ? "socket" : "rfc2217"; });

TEST_P(BoardReopenRemote, ABoardBehindSer2netWorksLikeALocalOne) {
  Lab lab;
  Ser2netProcess ser2net(lab.link.string(), lab.dir, GetParam());
  if (ser2net.error()) GTEST_SKIP() << *ser2net.error();
  ASSERT_NO_FATAL_FAILURE(lose_and_reopen(lab, ser2net.url()));
}

TEST_P(BoardReopenRemote, DiscoveryFindsABoardBehindSer2netWithoutResettingIt) {
  Lab lab;
  Ser2netProcess ser2net(lab.link.string(), lab.dir, GetParam());
  if (ser2net.error()) GTEST_SKIP() << *ser2net.error();
  // The reset tool is not beside this test program, so a board that needed a reset would be
  // left out: the remote board is found because its reset is skipped.
  ASSERT_FALSE(fs::exists(halden_util::reset_tool_path()));
  auto candidates = korvane::candidates_of({{ser2net.url(), "ser2net on a lab machine", "SIM00000001"}});
  ASSERT_EQ(candidates.size(), 1u) << "a remote port is a candidate whatever its description";
  std::vector<korvane::PortReportEntry> report;
  auto found = korvane::Devices::identify_devices(candidates, 10, &report);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].port, ser2net.url());
  EXPECT_EQ(found[0].identifier, kKeyId);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].outcome, korvane::PortOutcome::identified);
  EXPECT_EQ(report[0].reset, korvane::ResetStep::skipped_remote) << "the port report says the reset was skipped";
  EXPECT_TRUE(report[0].remote);
}

// The discovery's port report: each candidate port's outcome, with the system's reason and the fix
// where one is known, over real ports (pseudo-terminals, closed TCP ports, missing devices).
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvane/korvane_restapi.hpp"
#include "korvane/port_report.hpp"
#include "platform/process.hpp"
#include "tests/support/pty_pair.hpp"

extern char** environ;

using korvane::PortOutcome;
using korvane::ResetStep;

namespace {

struct OutcomeCase {
  const char* name;
  std::string port;
  std::optional<std::string> serial_number;
  PortOutcome outcome;
  ResetStep reset;
  const char* message_part;
  bool has_fix;
};

}  // namespace

// A TCP port that takes connections (the kernel completes them) and never says a word.
struct SilentListener {
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("silent listener");
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(PortReport, EachFailureIsReportedWithItsReason) {
  korvane::test::PtyPair silent;  // opens, but no board answers on it
  SilentListener no_telnet;       // connects, but never answers the RFC 2217 offers
  const std::vector<OutcomeCase> cases = {
      {"missing device", "/dev/korvane-no-such-port", std::nullopt, PortOutcome::cannot_open, ResetStep::skipped_no_serial,
       "The port is not there", false},
      {"closed remote port", "socket://127.0.0.1:1", "SIM00000009", PortOutcome::cannot_open, ResetStep::skipped_remote,
       "cannot be reached", true},
      {"closed rfc2217 port", "rfc2217://127.0.0.1:1", std::nullopt, PortOutcome::cannot_open, ResetStep::skipped_remote,
       "cannot be reached", true},
      {"rfc2217 server that never answers", "rfc2217://127.0.0.1:" + std::to_string(no_telnet.port), std::nullopt,
       PortOutcome::cannot_open, ResetStep::skipped_remote, "no RFC 2217 answer", true},
      {"silent board", silent.slave_path(), std::nullopt, PortOutcome::no_answer, ResetStep::skipped_no_serial,
       "no board answered", true},
      // The reset tool is not beside this test program.
      {"reset tool missing", silent.slave_path(), "SIM00000009", PortOutcome::reset_failed, ResetStep::failed,
       "haldenreset executable not found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvane::DeviceInfo info;
    info.port = c.port;
    info.serial_number = c.serial_number;
    std::vector<korvane::PortReportEntry> report;
    EXPECT_TRUE(korvane::Devices::identify_devices({info}, 10, &report).empty());
    ASSERT_EQ(report.size(), 1u);
    const auto json = report[0].to_json();
    EXPECT_EQ(json["port"], c.port);
    EXPECT_EQ(json["outcome"], std::string(korvane::port_outcome_name(c.outcome))) << json.dump();
    EXPECT_EQ(json["reset"], std::string(korvane::reset_step_name(c.reset))) << json.dump();
    EXPECT_NE(json["message"].get<std::string>().find(c.message_part), std::string::npos) << json.dump();
    EXPECT_EQ(json["fix"].is_string(), c.has_fix) << json.dump();
  }
}

TEST(PortReport, PermissionAndBusyFailuresSayWhatToDo) {
  const auto denied = korvane::advise_open_failure("/dev/ttyACM0", std::error_code(EACCES, std::system_category()));
  EXPECT_NE(denied.reason.find("Permission denied"), std::string::npos);
  ASSERT_TRUE(denied.fix);
  EXPECT_NE(denied.fix->find("dialout"), std::string::npos);
  EXPECT_NE(denied.fix->find("udev rule"), std::string::npos);

  // A child process that holds the port open is named as its holder.
  korvane::test::PtyPair pty;
  const int held = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  pid_t child = -1;
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  ::close(held);
  std::vector<std::string> holders;
  const bool holders_visible = korvane::platform::can_find_file_holders();
  for (int i = 0; i < 200 && holders.empty() && holders_visible; ++i) {
    holders = korvane::port_holders(pty.slave_path());
    if (holders.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto busy = korvane::advise_open_failure(pty.slave_path(), std::error_code(EBUSY, std::system_category()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!holders_visible) {
    // The portable build sees no other process's descriptors: the advice names no holder.
    EXPECT_TRUE(holders.empty());
    EXPECT_EQ(busy.reason, "The port is busy");
    ASSERT_TRUE(busy.fix);
    EXPECT_NE(busy.fix->find("Another program holds the port"), std::string::npos) << *busy.fix;
    return;
  }
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0], "sleep (pid " + std::to_string(child) + ")");
  EXPECT_NE(busy.reason.find("held by sleep (pid " + std::to_string(child) + ")"), std::string::npos) << busy.reason;
  ASSERT_TRUE(busy.fix);
}

// Ports of boards that korvane holds open are taken from those boards and never opened or reset:
// the ports here do not exist, so any attempt to open one would report cannot_open with a reset.
TEST(PortReport, OpenBoardsAreTakenAsTheyAre) {
  const std::string kIdentified = "/dev/korvane-open-identified", kFailed = "/dev/korvane-open-failed",
                    kUnidentified = "/dev/korvane-open-unidentified";
  const std::vector<korvane::OpenBoard> open = {
      {kIdentified, "11:22:33:44:55:66", {"Central", "Peripheral"}, std::nullopt},
      {kFailed, "11:22:33:44:55:67", {"CM"}, "read /dev/korvane-open-failed: hung up: Input/output error"},
      {kUnidentified, "", {}, std::nullopt},
  };
  struct Case {
    std::string port;
    PortOutcome outcome;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {kIdentified, PortOutcome::identified, "open for car access"},
      {kFailed, PortOutcome::cannot_open, "hung up"},
      {kUnidentified, PortOutcome::no_answer, "not identified"},
  };
  std::vector<korvane::DeviceInfo> candidates;
  for (const auto& c : cases) {
    korvane::DeviceInfo info;
    info.port = c.port;
    info.serial_number = "SIM00000042";
    candidates.push_back(info);
  }
  std::vector<korvane::PortReportEntry> report;
  const auto listed = korvane::Devices::identify_devices(candidates, 10, &report, open);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].to_dict().dump(),
            R"({"port":"/dev/korvane-open-identified","identifier":"11:22:33:44:55:66","capabilities":["Central","Peripheral"],"serial_number":"SIM00000042"})");
  ASSERT_EQ(report.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].port);
    const auto json = report[i].to_json();
    EXPECT_EQ(json["outcome"], std::string(korvane::port_outcome_name(cases[i].outcome))) << json.dump();
    EXPECT_EQ(json["reset"], "skipped_open") << json.dump();
    EXPECT_NE(json["message"].get<std::string>().find(cases[i].message_part), std::string::npos) << json.dump();
  }
}

// The reset wrapper as the programs use it: the probe program runs one operation from a private
// tree whose halden_util/halden folder holds the tool, either the staged haldenreset talking to
// the simulator or a script that records its arguments, fails, or never ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
#include "tests/support/sim_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::test::run_program;

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A tree laid out like the staged one: the probe at the top, the tool (when given) in
// halden_util/halden.
class ToolTree {
 public:
  // `tool_script` is the tool's text; empty for no tool at all.
  explicit ToolTree(const std::string& tool_script = {}, const fs::path& tool_copy = {}) {
    fs::copy_file(HALDEN_UTIL_PROBE, dir_ / "halden_util_probe");
    fs::create_directories(tool_dir());
    if (!tool_copy.empty()) fs::copy_file(tool_copy, tool());
    else if (!tool_script.empty()) {
      std::ofstream(tool()) << tool_script;
      fs::permissions(tool(), fs::perms::owner_all);
    }
  }
  fs::path tool_dir() const { return dir_ / "halden_util" / "halden"; }
  fs::path tool() const { return tool_dir() / "haldenreset"; }

  // The probe's standard error: the wrapper's log lines and how the call ended.
  std::string run(const std::string& op, const std::string& serial, std::optional<int> delay = {},
                  const std::vector<std::string>& env = {}) const {
    std::vector<std::string> args{(dir_ / "halden_util_probe").string(), op, serial};
    if (delay) args.push_back(std::to_string(*delay));
    auto [code, err] = run_program(args, env);
    EXPECT_EQ(code, 0) << err;
    return err;
  }

 private:
  korvane::test::TempDir folder_{"korvane-halden"};
  const fs::path& dir_ = folder_.path;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("returned after")) out.push_back(line);
  return out;
}

long returned_after_ms(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("returned after (\\d+) ms"))) return -1;
  return std::stol(m[1]);
}

bool process_exists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Writes its arguments one per line beside itself, then ends with CODE.
std::string recording_tool(int code) {
  return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\nexit " +
         std::to_string(code) + "\n";
}

// Writes its process id beside itself and never ends on its own. It lets go of the standard
// output and error it inherited, so the probe's output ends when the probe does.
const std::string kHangingTool =
    "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid.txt\"\nexec sleep 60 >/dev/null 2>&1\n";

const std::string kInfoLine = "info: Reset device using haldenreset application";

TEST(HaldenUtil, EachOperationPassesItsWordsToTheTool) {
  struct Case {
    std::string op;
    std::string serial;
    std::optional<int> delay;
    std::string words;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"reset", "L1100ABC", 1000, "-s\nL1100ABC\n-d\n1000\n", {kInfoLine}},
      {"reset", "L1100ABC", std::nullopt, "-s\nL1100ABC\n", {kInfoLine}},
      {"reset", "L1100ABC", 0, "-s\nL1100ABC\n", {kInfoLine}},
      {"reset", "two words; $HOME", 250, "-s\ntwo words; $HOME\n-d\n250\n", {kInfoLine}},
      {"asert", "L1100ABC", std::nullopt, "-s\nL1100ABC\n-a\nassert\n", {}},
      {"deassert", "L1100ABC", std::nullopt, "-s\nL1100ABC\n-a\ndeassert\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.serial);
    ToolTree tree(recording_tool(0));
    const std::string err = tree.run(c.op, c.serial, c.delay);
    EXPECT_EQ(read_file(tree.tool_dir() / "args.txt"), c.words);
    EXPECT_EQ(lines(err), c.log) << err;
    EXPECT_GE(returned_after_ms(err), 0) << err;
  }
}

TEST(HaldenUtil, ANonZeroExitCodeIsOnlyLogged) {
  struct Case {
    std::string op;
    int code;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"reset", 3, {kInfoLine, "debug: Halden Reset failure: 3"}},
      {"reset", 1, {kInfoLine, "debug: Halden Reset failure: 1"}},
      {"asert", 7, {"debug: Halden Power Off failure: 7"}},
      {"deassert", 255, {"debug: Halden Power On failure: 255"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ToolTree tree(recording_tool(c.code));
    const std::string err = tree.run(c.op, "SN1", 1000);
    EXPECT_EQ(lines(err), c.log) << err;
    EXPECT_GE(returned_after_ms(err), 0) << "the call returns normally: " << err;
  }
}

TEST(HaldenUtil, AToolThatNeverEndsIsLeftAfterFiveSecondsOrKilledByAssert) {
  struct Case {
    std::string op;
    std::vector<std::string> log;
    bool left_running;
  };
  const std::vector<Case> cases = {
      {"reset", {kInfoLine, "debug: Reset failure, timed out"}, true},
      {"asert", {"debug: Power Off failure, timed out"}, false},
      {"deassert", {"debug: Power On failure, timed out"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ToolTree tree(kHangingTool);
    const std::string err = tree.run(c.op, "SN1");
    EXPECT_EQ(lines(err), c.log) << err;
    EXPECT_GE(returned_after_ms(err), 4900) << err;
    const pid_t tool = static_cast<pid_t>(std::stol("0" + read_file(tree.tool_dir() / "pid.txt")));
    EXPECT_EQ(process_exists(tool), c.left_running) << "tool " << tool;
    if (process_exists(tool)) ::kill(tool, SIGKILL);
  }
}

TEST(HaldenUtil, AMissingToolIsAnErrorAndNothingRuns) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"reset", {kInfoLine, "error: haldenreset executable not found"}},
      {"asert", {"error: haldenreset executable not found"}},
      {"deassert", {"error: haldenreset executable not found"}},
  };
  for (const auto& [op, log] : cases) {
    SCOPED_TRACE(op);
    ToolTree tree;
    EXPECT_EQ(lines(tree.run(op, "SN1", 1000)), log);
  }
}

// Each tool notes its start, then waits (for at most 4 s) until as many tools as the test names
// have started; it ends with 0 only when it saw them all, so 0 everywhere means they ran side by
// side. A serial starting with "fail" ends with that tool's code 3 at once.
std::string rendezvous_tool(int together) {
  return "#!/bin/sh\n"
         "d=\"$(dirname \"$0\")\"\n"
         "case \"$2\" in fail*) exit 3;; esac\n"
         "echo \"$@\" > \"$d/started.$2\"\n"
         "i=0\n"
         "while [ \"$(ls \"$d\" | grep -c '^started\\.')\" -lt " + std::to_string(together) + " ]; do\n"
         "  i=$((i+1)); [ $i -gt 40 ] && exit 1\n"
         "  sleep 0.1\n"
         "done\n"
         "exit 0\n";
}

TEST(HaldenUtil, ResetsOfSeveralProbesRunSideBySideAndEndOnePerProbe) {
  struct Case {
    std::string serials;
    int together;
    std::vector<std::string> results;
    std::vector<std::string> failures;
  };
  const std::vector<Case> cases = {
      {"SN1,SN2,SN3,SN4,SN5", 5, {"SN1: exit 0", "SN2: exit 0", "SN3: exit 0", "SN4: exit 0", "SN5: exit 0"}, {}},
      {"SN1,fail1,SN3", 2, {"SN1: exit 0", "fail1: exit 3", "SN3: exit 0"}, {"debug: Halden Reset failure: 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serials);
    ToolTree tree(rendezvous_tool(c.together));
    const auto out = lines(tree.run("reset-together", c.serials, 1000));
    std::vector<std::string> results, failures;
    size_t info = 0;
    for (const auto& l : out) {
      if (l == kInfoLine) ++info;
      else if (l.starts_with("debug:")) failures.push_back(l);
      else results.push_back(l);
    }
    EXPECT_EQ(info, c.results.size());
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(read_file(tree.tool_dir() / "started.SN1"), "-s SN1 -d 1000\n");
  }
  ToolTree missing;
  EXPECT_EQ(lines(missing.run("reset-together", "SN1,SN2", 1000)),
            (std::vector<std::string>{kInfoLine, kInfoLine, "SN1: error: haldenreset executable not found",
                                      "SN2: error: haldenreset executable not found"}));
}

// The staged tool against a simulated board: the board goes down for the delay and answers again.
TEST(HaldenUtil, TheStagedToolResetsASimulatedBoard) {
  korvane::test::SimProcess sim({"--boards", "key"});
  const std::string env = "KORVANE_PORTS_FILE=" + sim.ports_file().string();
  ToolTree tree({}, korvane::test::dist_dir() / "halden_util" / "halden" / "haldenreset");
  korvane::test::HostLink key(sim.pty("key"));
  auto answers_identify = [&](std::chrono::milliseconds timeout) {
    key.send("IdentifyReq");
    return key.wait_command(3, 0, timeout).has_value();
  };
  ASSERT_TRUE(key.identify_within(5s));

  // The tool holds the board in reset for the delay and returns once it is released.
  std::string reset_output;
  std::thread reset([&] { reset_output = tree.run("reset", "SIM00000001", 1000, {env}); });
  // The simulator tells when the tool's reset has reached the board; nothing on the line does.
  const bool held = korvane::test::eventually(
      [&] { return sim.control("key", "status").find("\"power\": \"booting\"") != std::string::npos; }, 5s);
  EXPECT_TRUE(held) << "the tool resets the board";
  if (held) {
    key.drain();
    EXPECT_FALSE(answers_identify(300ms)) << "the board is held in reset for the delay";
  }
  reset.join();
  EXPECT_EQ(lines(reset_output), std::vector<std::string>{kInfoLine});
  EXPECT_TRUE(key.identify_within(5s)) << "released when the tool returns";

  const std::string err = tree.run("reset", "NOPE0001", 1000, {env});
  EXPECT_NE(err.find("haldenreset: no probe with serial number NOPE0001"), std::string::npos) << err;
  EXPECT_NE(err.find("debug: Halden Reset failure: 1"), std::string::npos) << err;
}

}  // namespace

// The reset wrapper on Windows: the tool beside this test (halden_util/halden/haldenreset.exe, a
// stand-in that records its words) gets each operation's words, a failure is only reported, a
// tool that never ends is left after the limit or ended by assert, and several probes are reset
// side by side.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "halden_util/halden_util.hpp"

namespace {
namespace fs = std::filesystem;
using halden_util::HaldenUtil;

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test starts with an empty record and sets how the tool behaves.
class WindowsResetTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove(record(), ec);
    fs::remove(halden_util::tool_folder() / "pid.txt", ec);
    behave("ok");
  }
  static void behave(const std::string& how) { ::SetEnvironmentVariableA("KORVANE_FAKE_TOOL", how.c_str()); }
  static fs::path record() { return halden_util::tool_folder() / "args.txt"; }
};

TEST_F(WindowsResetTool, TheToolIsTheWindowsFileBesideTheProgram) {
  EXPECT_EQ(halden_util::reset_tool_path().filename(), "haldenreset.exe");
  EXPECT_TRUE(fs::is_regular_file(halden_util::reset_tool_path()));
}

TEST_F(WindowsResetTool, EachOperationPassesItsWordsToTheTool) {
  const HaldenUtil probe("000123456789");
  struct Case {
    const char* name;
    halden_util::ToolOutcome (*run)(const HaldenUtil&);
  };
  const Case cases[] = {
      {"reset", [](const HaldenUtil& p) { return p.reset(); }},
      {"reset with delay", [](const HaldenUtil& p) { return p.reset(100); }},
      {"assert", [](const HaldenUtil& p) { return p.asert(); }},
      {"deassert", [](const HaldenUtil& p) { return p.deassert(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.run(probe).ok());
  }
  EXPECT_EQ(read_file(record()),
            "-s 000123456789\n-s 000123456789 -d 100\n-s 000123456789 -a assert\n-s 000123456789 -a deassert\n");
}

TEST_F(WindowsResetTool, ANonZeroExitCodeIsOnlyReported) {
  behave("fail");
  const auto outcome = HaldenUtil("42").reset();
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.message(), "haldenreset exited with code 1");
}

TEST_F(WindowsResetTool, AToolThatNeverEndsIsLeftAfterTheLimitOrEndedByAssert) {
  const std::string name = "Local\\korvane_fake_tool_" + std::to_string(::GetCurrentProcessId());
  const HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(release, nullptr);
  behave("hang " + name);
  for (bool assert_it : {false, true}) {
    SCOPED_TRACE(assert_it ? "assert" : "reset");
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = assert_it ? HaldenUtil("7").asert() : HaldenUtil("7").reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_GE(took, HaldenUtil::kToolLimit);
    EXPECT_LT(took, HaldenUtil::kToolLimit + std::chrono::seconds(5));
    const DWORD pid = std::stoul(read_file(halden_util::tool_folder() / "pid.txt"));
    const HANDLE tool = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    // A reset leaves the tool running (the reaper closes its handle once it ends); assert ends it.
    if (assert_it) {
      EXPECT_TRUE(tool == nullptr || ::WaitForSingleObject(tool, 0) == WAIT_OBJECT_0) << "assert left the tool running";
    } else {
      ASSERT_NE(tool, nullptr);
      EXPECT_EQ(::WaitForSingleObject(tool, 0), DWORD{WAIT_TIMEOUT});
    }
    if (tool) ::CloseHandle(tool);
  }
  ::SetEvent(release);
  ::CloseHandle(release);
}

TEST_F(WindowsResetTool, ResetsOfSeveralProbesRunSideBySide) {
  const std::vector<HaldenUtil> probes{HaldenUtil("A1"), HaldenUtil("B2"), HaldenUtil("C3")};
  const auto results = HaldenUtil::reset_together(probes, 50);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_TRUE(r.outcome.ok()) << r.outcome.message();
  }
  const std::string text = read_file(record());
  for (const char* serial : {"A1", "B2", "C3"})
    EXPECT_NE(text.find(std::string("-s ") + serial + " -d 50\n"), std::string::npos) << text;
}

}  // namespace

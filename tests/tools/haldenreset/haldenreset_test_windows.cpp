// The staged haldenreset.exe refuses bad words and a probe it cannot find with its own exit codes
// (2 and 1), each with its reason on standard error.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/executable_path.hpp"
#include "platform/process.hpp"

namespace {
namespace fs = std::filesystem;
namespace platform = korvane::platform;

// The staged tree's copy: build-win/dist beside build-win/tests/tools/haldenreset.
fs::path tool() {
  return (platform::executable_path().parent_path() / ".." / ".." / ".." / "dist" / "halden_util" / "halden" /
          "haldenreset.exe")
      .lexically_normal();
}

int run(const std::vector<std::string>& words) {
  std::vector<std::string> command{tool().string()};
  command.insert(command.end(), words.begin(), words.end());
  const auto child = platform::spawn(command);
  const auto code = platform::wait_for_exit(child.process, std::chrono::milliseconds(20000));
  platform::close_process(child.process);
  return code.value_or(-1);
}

TEST(HaldenresetWindows, BadWordsAndUnknownProbesEndWithTheirCodes) {
  ASSERT_TRUE(fs::is_regular_file(tool())) << tool();
  const fs::path ports = fs::temp_directory_path() / ("korvane_ports_" + std::to_string(::GetCurrentProcessId()) + ".json");
  std::ofstream(ports) << R"([{"port":"COM5","serial_number":"000111","control":"C:\\nowhere\\board.sock"}])";
  struct Case {
    const char* name;
    const char* ports_file;  // nullptr: not set
    std::vector<std::string> words;
    int code;
  };
  const std::string ports_text = ports.string();
  const Case cases[] = {
      {"help", nullptr, {"-h"}, 0},
      {"no serial", nullptr, {}, 2},
      {"unknown word", nullptr, {"-x"}, 2},
      {"bad action", nullptr, {"-s", "1", "-a", "hold"}, 2},
      {"bad delay", nullptr, {"-s", "1", "-d", "1x"}, 2},
      {"no ports file", nullptr, {"-s", "1"}, 1},
      {"missing ports file", "C:\\nowhere\\ports.json", {"-s", "1"}, 1},
      {"unknown serial", ports_text.c_str(), {"-s", "999"}, 1},
      {"board not reachable", ports_text.c_str(), {"-s", "000111"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::SetEnvironmentVariableA("KORVANE_PORTS_FILE", c.ports_file);
    EXPECT_EQ(run(c.words), c.code);
  }
  ::SetEnvironmentVariableA("KORVANE_PORTS_FILE", nullptr);
  fs::remove(ports);
}

}  // namespace

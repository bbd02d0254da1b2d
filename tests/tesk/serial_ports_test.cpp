// Serial enumeration: the operating system's ports, then the ports file's entries.
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "common/logging.hpp"
#include "tesk/serial_ports.hpp"
#if defined(_WIN32)
#include <windows.h>
#else
#include "tests/support/sim_process.hpp"
#endif

namespace {

#if defined(_WIN32)
void unset_variable(const char* name) { ::_putenv_s(name, ""); }
std::filesystem::path make_temp_folder() {
  auto dir = std::filesystem::temp_directory_path() / ("korvane-ports-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  return dir;
}
#else
void unset_variable(const char* name) { ::unsetenv(name); }
std::filesystem::path make_temp_folder() {
  char tmpl[] = "/tmp/korvane-ports-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}
#endif

// Collects warning lines of the process-wide loggers.
class WarningSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level >= spdlog::level::warn) lines.emplace_back(msg.payload.begin(), msg.payload.end());
  }
  void flush_() override {}
};

struct Captured {
  std::shared_ptr<WarningSink> sink = std::make_shared<WarningSink>();
  Captured() { korvane::log::add_sink(sink); }
  ~Captured() { korvane::log::remove_sink(sink); }
};

// The simulator's boards are pseudo-terminals: POSIX systems only.
#if !defined(_WIN32)
TEST(SerialPorts, SimulatorBoardsFollowTheOperatingSystemPorts) {
  korvane::test::SimProcess sim({"--boards", "key,car"});
  const auto os_ports = tesk::list_os_ports();
  ::setenv(tesk::kPortsFileVariable, sim.ports_file().c_str(), 1);
  const auto ports = tesk::list_ports();
  ::unsetenv(tesk::kPortsFileVariable);
  ASSERT_EQ(ports.size(), os_ports.size() + 2);
  for (size_t i = 0; i < os_ports.size(); ++i) EXPECT_EQ(ports[i], os_ports[i]);
  const std::vector<tesk::PortInfo> expected = {
      {sim.pty("key"), "Halden Class Application/User UART", "SIM00000001"},
      {sim.pty("car"), "Halden Class Application/User UART", "SIM00000002"},
  };
  EXPECT_EQ(ports[os_ports.size()], expected[0]);
  EXPECT_EQ(ports[os_ports.size() + 1], expected[1]);
}
#endif

TEST(SerialPorts, FileEntriesAndTheirFaults) {
  const std::filesystem::path dir = make_temp_folder();
  struct Case {
    const char* name;
    std::optional<std::string> text;  // absent: the file does not exist
    std::vector<tesk::PortInfo> ports;
    size_t warnings;
  };
  const std::vector<Case> cases = {
      {"good", R"([{"device": "/dev/ttyX1", "description": "Adapter", "serial_number": "A1", "control": "/x"},
                   {"device": "/dev/ttyX2"}])",
       {{"/dev/ttyX1", "Adapter", "A1"}, {"/dev/ttyX2", "", ""}}, 0},
      {"missing", std::nullopt, {}, 1},
      {"not json", "[{", {}, 1},
      {"not an array", R"({"device": "/dev/ttyX1"})", {}, 1},
      {"empty array", "[]", {}, 0},
      {"bad entries", R"([{"device": 5}, "x", {"device": "/dev/ttyX3", "serial_number": 7}])", {{"/dev/ttyX3", "", ""}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / (std::string(c.name) + ".json");
    if (c.text) std::ofstream(file) << *c.text;
    Captured captured;
    EXPECT_EQ(tesk::read_ports_file(file), c.ports);
    EXPECT_EQ(captured.sink->lines.size(), c.warnings);
  }
}

TEST(SerialPorts, NoVariableMeansOnlyTheOperatingSystemPorts) {
  unset_variable(tesk::kPortsFileVariable);
  Captured captured;
  EXPECT_EQ(tesk::list_ports(), tesk::list_os_ports());
  EXPECT_TRUE(captured.sink->lines.empty());
}

}  // namespace

// The device logs of the car-access boards (restapi_log/ in korvane's working folder) through the
// staged korvane on simulated boards: the folder and its files are the owner's alone, the boards'
// records reach the file while korvane runs, and the folder keeps at most 20 files across
// initialisations.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/korvane_process.hpp"
#include "tests/support/sim_process.hpp"

namespace {
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using korvane::test::KorvaneProcess;
using korvane::test::SimProcess;
using korvane::test::StagedTree;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> device_logs(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find("_restapi.log") != std::string::npos) out.push_back(e.path());
  return out;
}

TEST(CarAccessDeviceLogs, OwnerOnlyWrittenAsTheyComeAndBoundedAcrossInitialisations) {
  SimProcess sim({"--boards", "key"});
  StagedTree tree(korvane::test::dist_dir());
  KorvaneProcess korvane(tree, korvane::test::start_port_for_this_process(26000),
                         {{"KORVANE_PORTS_FILE", sim.ports_file().string()}});
  const json body = {{"deviceList", {{{"port", sim.pty("key")}, {"serial_number", sim.entry("key")["serial_number"]}}}},
                     {"startPort", korvane.port() + 50}};
  auto initialise = [&] {
    const auto a = korvane::test::http_send(korvane.port(), http::verb::post, "/car_access/api/initialize-devices",
                                            body.dump(), 120s);
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(json::parse(a.body).size(), 1u) << a.body;
  };

  initialise();
  const fs::path folder = tree.dir() / "restapi_log";
  EXPECT_EQ(mode_of(folder), 0700u);
  auto logs = device_logs(folder);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(mode_of(logs[0]), 0600u);
  // The board's records are written out within the flush period, not when 64 KiB have gathered
  // or the board is closed.
  bool written = false;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; !written && std::chrono::steady_clock::now() < deadline;) {
    written = read(logs[0]).find("rtlsnode") != std::string::npos;
    if (!written) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(written) << "the open board's log is still empty: " << read(logs[0]).size() << " bytes";

  EXPECT_EQ(korvane::test::http_send(korvane.port(), http::verb::delete_, "/car_access/api/initialize-devices", "").status, 200);
  for (int i = 0; i < 30; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "01_%02d_2020_00_00_00_restapi.log", i % 28 + 1);
    const fs::path file = folder / (std::string(name) + (i >= 28 ? "." + std::to_string(i - 27) : ""));
    std::ofstream(file) << "old\n";
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * (40 - i)));
  }
  std::ofstream(folder / "notes.txt") << "not a log";
  initialise();
  EXPECT_EQ(device_logs(folder).size(), 20u);
  EXPECT_TRUE(fs::exists(logs[0])) << "the newest files stay";
  EXPECT_FALSE(fs::exists(folder / "01_01_2020_00_00_00_restapi.log")) << "the oldest go";
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

}  // namespace

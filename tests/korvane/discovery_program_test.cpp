// Discovery through the staged korvane: simulated boards (and a board played by the test) on real
// pseudo-terminals, found through the ports file, reset with the staged tool and listed by
// GET /korvane/api/available-devices over a real socket.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/sim_process.hpp"
#include "tests/support/korvane_process.hpp"
#include "tests/support/scripted_board.hpp"

namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using korvane::test::KorvaneProcess;
using korvane::test::SimProcess;
using korvane::test::StagedTree;

const std::string kHalden = "Halden Class Application/User UART";

// The simulator running the boards of a scenario file written for the test.
std::unique_ptr<SimProcess> simulate(const json& boards, const fs::path& folder) {
  const fs::path scenario = folder / "scenario.json";
  std::ofstream(scenario) << json{{"boards", boards}}.dump();
  return std::make_unique<SimProcess>(std::vector<std::string>{"--scenario", scenario.string()});
}

json board(const std::string& name, const std::string& port, const std::string& identifier,
           std::vector<std::string> roles, const std::string& serial) {
  return json{{"port", port}, {"identifier", identifier}, {"capabilities", roles}, {"serial_number", serial}};
}

const std::vector<std::string> kKeyRoles = {"Peripheral", "Connection", "Pairing", "L2capcoc", "CS", "GATT", "Ca_server"};
const std::vector<std::string> kCarRoles = {"CM", "Central", "Handover", "Connection", "L2capcoc", "CS", "GATT", "Rreq"};
const std::vector<std::string> kCandidateRoles = {"Central", "Peripheral", "Handover", "Connection"};
const std::vector<std::string> kMonitorRoles = {"CM", "Rtls_connection_monitor"};

struct Discovered {
  json list;
  std::string body;
};

Discovered discover(KorvaneProcess& korvane) {
  auto answer = korvane::test::http_get(korvane.port(), "/korvane/api/available-devices");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(answer.body.ends_with("\n"));
  return {json::parse(answer.body), answer.body};
}

class Discovery : public ::testing::Test {
 protected:
  fs::path folder() {
    if (folder_.empty()) {
      char pattern[] = "/tmp/korvane-discovery-XXXXXX";
      if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
      folder_ = pattern;
    }
    return folder_;
  }
  void TearDown() override {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  static std::unique_ptr<KorvaneProcess> start(const StagedTree& tree, const fs::path& ports_file) {
    return std::make_unique<KorvaneProcess>(tree, korvane::test::start_port_for_this_process(),
                                            std::vector<std::pair<std::string, std::string>>{
                                                {"KORVANE_PORTS_FILE", ports_file.string()}});
  }

 private:
  fs::path folder_;
};

TEST_F(Discovery, AnsweringBoardsAreListedInPortOrder) {
  struct Case {
    std::string what;
    json boards;
    // Expected entries: board name, identifier, roles.
    std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> listed;
  };
  const std::vector<Case> cases = {
      {"two boards",
       json::array({{{"name", "key"}, {"preset", "key"}}, {{"name", "car"}, {"preset", "car"}}}),
       {{"key", "66:55:44:33:22:11", kKeyRoles}, {"car", "66:55:44:33:22:12", kCarRoles}}},
      // The first board answers last; the list keeps the ports' order. The candidate's identity
      // address differs from its identify identifier, and the address wins.
      {"late first board, own identity address",
       json::array({{{"name", "key"}, {"preset", "key"}, {"faults", {{"late_identify_ms", 400}}}},
                    {{"name", "car"}, {"preset", "car"}},
                    {{"name", "candidate"}, {"preset", "candidate"}, {"identifier", "AA:BB:CC:DD:EE:01"},
                     {"id_address", "C0:11:22:33:44:55"}}}),
       {{"key", "66:55:44:33:22:11", kKeyRoles},
        {"car", "66:55:44:33:22:12", kCarRoles},
        {"candidate", "C0:11:22:33:44:55", kCandidateRoles}}},
      {"a silent board is left out",
       json::array({{{"name", "key"}, {"preset", "key"}},
                    {{"name", "car"}, {"preset", "car"}, {"faults", {{"silent", true}}}},
                    {{"name", "monitor"}, {"preset", "monitor"}}}),
       {{"key", "66:55:44:33:22:11", kKeyRoles}, {"monitor", "66:55:44:33:22:13", kMonitorRoles}}},
  };
  StagedTree tree(korvane::test::dist_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sim = simulate(c.boards, folder());
    auto korvane = start(tree, sim->ports_file());
    json expected = json::array();
    for (const auto& [name, identifier, roles] : c.listed)
      expected.push_back(board(name, sim->pty(name), identifier, roles, sim->entry(name)["serial_number"]));
    EXPECT_EQ(discover(*korvane).list, expected);
  }
}

// A board that answers identify but never the address request, and ports the rules leave out.
TEST_F(Discovery, ABoardWithoutAddressAnswerIsListedUnderItsIdentifier) {
  korvane::test::BoardIdentity identity;
  identity.capabilities = 0x400 | 0x800;
  identity.identifier = "A1:B2:C3:D4:E5:F6";
  korvane::test::ScriptedBoard quiet(identity);
  auto sim = simulate(json::array({{{"name", "key"}, {"preset", "key"}}, {{"name", "car"}, {"preset", "car"}}}),
                      folder());
  json entries = json::parse(std::ifstream(sim->ports_file()));
  entries[1]["description"] = "CP2102 USB to UART Bridge";  // answers, but is no Halden port
  entries.push_back({{"device", quiet.port()}, {"description", kHalden}, {"serial_number", "SCRIPTED1"}});
  entries.push_back({{"device", "/dev/ttyACM97"}, {"description", "halden xds110"}, {"serial_number", "GONE1"}});
  const fs::path ports = folder() / "ports.json";
  std::ofstream(ports) << entries.dump();

  StagedTree tree(korvane::test::dist_dir());
  auto korvane = start(tree, ports);
  const json expected = json::array({board("key", sim->pty("key"), "66:55:44:33:22:11", kKeyRoles, "SIM00000001"),
                                     board("quiet", quiet.port(), "A1:B2:C3:D4:E5:F6", {"Central", "Peripheral"},
                                           "SCRIPTED1")});
  EXPECT_EQ(discover(*korvane).list, expected);
  // The quiet board's probe is unknown to the reset tool: its failure shows on the console only.
  EXPECT_NE(korvane->output().find("no probe with serial number SCRIPTED1"), std::string::npos);
}

TEST_F(Discovery, WithoutTheResetToolEveryCandidateIsLeftOut) {
  auto sim = simulate(json::array({{{"name", "key"}, {"preset", "key"}}, {{"name", "car"}, {"preset", "car"}}}),
                      folder());
  StagedTree tree(korvane::test::dist_dir(), /*with_reset_tool=*/false);
  auto korvane = start(tree, sim->ports_file());
  const Discovered found = discover(*korvane);
  EXPECT_EQ(found.body, "[]\n");
  EXPECT_EQ(korvane->output().find("not identified as ble agent"), std::string::npos) << "left out silently";
  EXPECT_TRUE(fs::is_directory(tree.dir() / "logs")) << "the per-device log folder is made all the same";
}

TEST_F(Discovery, NoHaldenPortAnswersAnEmptyList) {
  auto sim = simulate(json::array({{{"name", "key"}, {"preset", "key"}}}), folder());
  json entries = json::parse(std::ifstream(sim->ports_file()));
  entries[0]["description"] = "USB Serial Device";
  const fs::path ports = folder() / "ports.json";
  std::ofstream(ports) << entries.dump();
  StagedTree tree(korvane::test::dist_dir());
  auto korvane = start(tree, ports);
  EXPECT_EQ(discover(*korvane).body, "[]\n");
  EXPECT_EQ(korvane->output().find("Reset device using haldenreset application"), std::string::npos)
      << "nothing is reset";
}

TEST_F(Discovery, TwoRequestsAtOnceBothListEveryBoard) {
  auto sim = simulate(json::array({{{"name", "key"}, {"preset", "key"}}, {{"name", "car"}, {"preset", "car"}}}),
                      folder());
  StagedTree tree(korvane::test::dist_dir());
  auto korvane = start(tree, sim->ports_file());
  auto first = std::async(std::launch::async, [&] { return discover(*korvane).list; });
  auto second = std::async(std::launch::async, [&] { return discover(*korvane).list; });
  const json expected = json::array({board("key", sim->pty("key"), "66:55:44:33:22:11", kKeyRoles, "SIM00000001"),
                                     board("car", sim->pty("car"), "66:55:44:33:22:12", kCarRoles, "SIM00000002")});
  EXPECT_EQ(first.get(), expected);
  EXPECT_EQ(second.get(), expected);
}

TEST_F(Discovery, VersionAndEventTableAnswerAndOtherMethodsAreRefused) {
  StagedTree tree(korvane::test::dist_dir());
  auto korvane = start(tree, folder() / "no-ports.json");
  const auto version = korvane::test::http_get(korvane->port(), "/korvane/api/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "{\"version\": \"0.1.19\"}\n");

  const auto events = korvane::test::http_get(korvane->port(), "/korvane/api/events-list");
  EXPECT_EQ(events.status, 200);
  ASSERT_TRUE(events.body.ends_with("\n"));
  const json table = json::parse(events.body);
  EXPECT_EQ(table.size(), 48u);
  EXPECT_EQ(table["18"], "NWP_CM_REPORT");
  EXPECT_EQ(table["32"], "NWP_CONN_DEVICE_ADDRESS");
  std::vector<std::string> keys;
  for (const auto& [key, value] : table.items()) keys.push_back(key);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 16),
            (std::vector<std::string>{"128", "129", "130", "3", "4", "5", "17", "18", "19", "20", "21", "32", "33", "34",
                                      "35", "6"}))
      << "32 keeps its place among the common events";

  for (const char* path : {"/korvane/api/version", "/korvane/api/available-devices", "/korvane/api/events-list"}) {
    for (auto verb : {boost::beast::http::verb::post, boost::beast::http::verb::delete_}) {
      const auto refused = korvane::test::http_request(korvane->port(), verb, path);
      EXPECT_EQ(refused.status, 405) << path;
    }
  }
}

}  // namespace

TEST_F(Discovery, ThePortReportKeepsEachPortsOutcome) {
  StagedTree tree(korvane::test::dist_dir());
  auto sim = simulate(json::array({{{"name", "key"}, {"preset", "key"}},
                                   {{"name", "car"}, {"preset", "car"}, {"faults", {{"silent", true}}}}}),
                      folder());
  auto korvane = start(tree, sim->ports_file());
  auto before = korvane::test::http_get(korvane->port(), "/korvane/api/port-report");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(json::parse(before.body), (json{{"discovered_at", nullptr}, {"ports", json::array()}}));

  // The discovery answer keeps its shape: only the identified board.
  EXPECT_EQ(discover(*korvane).list,
            json::array({board("key", sim->pty("key"), "66:55:44:33:22:11", kKeyRoles, "SIM00000001")}));
  auto answer = korvane::test::http_get(korvane->port(), "/korvane/api/port-report");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto report = json::parse(answer.body);
  EXPECT_TRUE(report["discovered_at"].is_string());
  ASSERT_EQ(report["ports"].size(), 2u) << answer.body;
  const auto& key = report["ports"][0];
  EXPECT_EQ(key["port"], sim->pty("key"));
  EXPECT_EQ(key["outcome"], "identified");
  EXPECT_EQ(key["reset"], "done");
  EXPECT_EQ(key["identifier"], "66:55:44:33:22:11");
  const auto& car = report["ports"][1];
  EXPECT_EQ(car["port"], sim->pty("car"));
  EXPECT_EQ(car["outcome"], "no_answer");
  EXPECT_TRUE(car["fix"].is_string());
}

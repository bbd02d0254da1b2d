// Discovery through the staged korvane: simulated boards (and a board played by the test) on real
// pseudo-terminals, found through the ports file, reset with the staged tool and listed by
// GET /korvane/api/available-devices over a real socket.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/sim_process.hpp"
#include "tests/support/korvane_process.hpp"
#include "tests/support/scripted_board.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/ws_test_client.hpp"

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
  const fs::path& folder() const { return folder_.path; }
  static std::unique_ptr<KorvaneProcess> start(const StagedTree& tree, const fs::path& ports_file) {
    return std::make_unique<KorvaneProcess>(tree, korvane::test::start_port_for_this_process(),
                                            std::vector<std::pair<std::string, std::string>>{
                                                {"KORVANE_PORTS_FILE", ports_file.string()}});
  }

 private:
  korvane::test::TempDir folder_{"korvane-discovery"};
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

namespace {

// The sequence number a flood report carries in the last eight bytes of its event data.
std::optional<uint32_t> flood_seq(const std::string& text) {
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.contains("message")) return std::nullopt;
  const json& payload = doc["message"]["payload"];
  if (!payload.is_object() || payload.value("event_type", -1) != 18 || !payload["data"].is_string()) return std::nullopt;
  std::vector<uint8_t> bytes;
  const std::string hex = payload["data"];
  for (size_t at = 0; at + 1 < hex.size(); at += 3) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  if (bytes.size() < 8) return std::nullopt;
  const size_t at = bytes.size() - 8;
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24;
}

json sim_status(SimProcess& sim, const std::string& board) { return json::parse(sim.control(board, "status").substr(3)); }

// Counts answers as they come and lets the test wait for a number of them.
struct AnswerCount {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  int now() {
    std::lock_guard lock(mutex);
    return count;
  }
  bool wait_for(int n, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return count >= n; });
  }
};

}  // namespace

// A board opened through initialise streams a flood; a discovery meanwhile lists it from its open
// state without resetting or opening it again, so not one report of its stream is lost. The other
// board is reset and identified as usual.
TEST_F(Discovery, AnOpenBoardIsListedWithoutAResetAndKeepsStreaming) {
  StagedTree tree(korvane::test::dist_dir());
  auto sim = simulate(json::array({{{"name", "key"}, {"preset", "key"}}, {{"name", "monitor"}, {"preset", "monitor"}}}),
                      folder());
  auto korvane = start(tree, sim->ports_file());
  const json entry{{"port", sim->pty("monitor")}, {"serial_number", sim->entry("monitor")["serial_number"]}};
  const auto opened = korvane::test::http_send(korvane->port(), boost::beast::http::verb::post, "/car_access/api/initialize-devices",
                                               json{{"deviceList", {entry}}, {"startPort", korvane->port() + 50}}.dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const int ws_port = json::parse(opened.body).at(0);
  korvane::test::WsTestClient stream(ws_port);
  ASSERT_EQ(sim->control("monitor", "flood start cm_report 400").rfind("ok", 0), 0u);
  const uint64_t identifies = sim_status(*sim, "monitor")["identifies"];

  uint32_t last = 0;
  size_t received = 0, gaps = 0;
  auto read_reports = [&](size_t count) {
    for (size_t got = 0; got < count;) {
      auto text = stream.next(10s);
      if (!text) return false;
      auto seq = flood_seq(*text);
      if (!seq) continue;
      if (received > 0 && *seq != last + 1) ++gaps;
      last = *seq;
      ++received, ++got;
    }
    return true;
  };
  ASSERT_TRUE(read_reports(50)) << "the flood streams before the discovery";
  auto discovery = std::async(std::launch::async, [&] { return discover(*korvane).list; });
  while (discovery.wait_for(0s) != std::future_status::ready) ASSERT_TRUE(read_reports(20)) << "after " << received << " reports";
  ASSERT_TRUE(read_reports(400)) << "the flood goes on after the discovery";
  EXPECT_EQ(gaps, 0u) << "reports lost among " << received;

  EXPECT_EQ(discovery.get(),
            json::array({board("key", sim->pty("key"), "66:55:44:33:22:11", kKeyRoles, "SIM00000001"),
                         board("monitor", sim->pty("monitor"), "66:55:44:33:22:12", kMonitorRoles, "SIM00000002")}));
  const json status = sim_status(*sim, "monitor");
  EXPECT_EQ(status["identifies"], identifies) << "the open board was not opened a second time";
  EXPECT_EQ(status["flooding"], true) << "the open board was not reset";

  const auto report = json::parse(korvane::test::http_get(korvane->port(), "/korvane/api/port-report").body);
  ASSERT_EQ(report["ports"].size(), 2u);
  EXPECT_EQ(report["ports"][0]["reset"], "done");
  const json& monitor = report["ports"][1];
  EXPECT_EQ(monitor["port"], sim->pty("monitor"));
  EXPECT_EQ(monitor["outcome"], "identified");
  EXPECT_EQ(monitor["reset"], "skipped_open");
  EXPECT_EQ(monitor["identifier"], "66:55:44:33:22:12");
  sim->control("monitor", "flood stop");
  EXPECT_EQ(korvane->stop(), 0) << "korvane ends cleanly with the board still open";
}

// DELETE of the car-access boards ends their streams with a close frame, 1001 (going away), as a
// browser's WebSocket reports it, rather than a bare TCP close (1006); a client of another
// implementation sees the same.
TEST_F(Discovery, DeletingTheOpenBoardsEndsTheirStreamsWithGoingAway) {
  StagedTree tree(korvane::test::dist_dir());
  auto sim = simulate(json::array({{{"name", "key"}, {"preset", "key"}}, {{"name", "monitor"}, {"preset", "monitor"}}}),
                      folder());
  auto korvane = start(tree, sim->ports_file());
  json entries = json::array();
  for (const char* name : {"key", "monitor"})
    entries.push_back({{"port", sim->pty(name)}, {"serial_number", sim->entry(name)["serial_number"]}});
  const auto opened = korvane::test::http_send(korvane->port(), boost::beast::http::verb::post, "/car_access/api/initialize-devices",
                                               json{{"deviceList", entries}, {"startPort", korvane->port() + 50}}.dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const json ports = json::parse(opened.body);
  ASSERT_EQ(ports.size(), 2u) << opened.body;
  korvane::test::WsTestClient key_stream(ports.at(0).get<int>());
  // Beast's own client: it reads the stream until the connection ends, and says how.
  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::websocket::stream<boost::asio::ip::tcp::socket> monitor_stream(io);
  monitor_stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(ports.at(1).get<int>())});
  monitor_stream.handshake("127.0.0.1", "/");
  // It reads as a browser does, all along, and so answers the close at once.
  auto monitor_end = std::async(std::launch::async, [&] {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec) {
      monitor_stream.read(buffer, ec);
      buffer.clear();
    }
    return ec == beast::websocket::error::closed ? int(monitor_stream.reason().code) : -1;
  });
  key_stream.send(R"({"control": {"req": "LIST_DEVICES"}})");
  ASSERT_TRUE(key_stream.next_matching([](const std::string& t) { return t.find("LIST_DEVICES") != std::string::npos; }, 10s))
      << "the stream serves before the DELETE";
  const auto deleted = korvane::test::http_send(korvane->port(), boost::beast::http::verb::delete_, "/car_access/api/initialize-devices", "");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(key_stream.wait_closed(10s), 1001);
  ASSERT_EQ(monitor_end.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(monitor_end.get(), 1001);
  EXPECT_EQ(korvane->stop(), 0);
}

// Ten discoveries at once run one after the other, and while they wait the server answers its other
// routes: the version comes back while at most the first discovery has been answered. Clients that
// close while their discovery waits are dropped from the queue, and korvane ends cleanly with
// discoveries still waiting.
TEST_F(Discovery, WaitingDiscoveriesHoldNoWorker) {
  StagedTree tree(korvane::test::dist_dir());
  auto sim = simulate(json::array({{{"name", "key"}, {"preset", "key"}}}), folder());
  auto korvane = start(tree, sim->ports_file());
  constexpr int kWaiting = 7, kLeaving = 3;
  AnswerCount answered;
  std::vector<std::future<korvane::test::HttpAnswer>> waiting;
  for (int i = 0; i < kWaiting; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      korvane::test::HttpAnswer a;
      try {
        a = korvane::test::http_request(korvane->port(), boost::beast::http::verb::get, "/korvane/api/available-devices",
                                        std::chrono::seconds(300));
      } catch (const std::exception&) {
        a.status = -1;  // the connection ended without an answer
      }
      answered.add();
      return a;
    }));
  // The leaving clients come last, so none of them is the discovery that runs first.
  ASSERT_TRUE(korvane->wait_count("Discovery queued with ", kWaiting, 60s)) << korvane->output();
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> leaving;
  for (int i = 0; i < kLeaving; ++i) {
    leaving.emplace_back(io);
    leaving.back().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(korvane->port())});
    const std::string request = "GET /korvane/api/available-devices HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(korvane->port()) + "\r\n\r\n";
    boost::asio::write(leaving.back(), boost::asio::buffer(request));
  }
  ASSERT_TRUE(korvane->wait_count("Discovery queued with ", kWaiting + kLeaving, 60s)) << korvane->output();

  const auto version = korvane::test::http_get(korvane->port(), "/korvane/api/version");
  const int done_at_version = answered.now();
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "{\"version\": \"0.1.19\"}\n");
  EXPECT_LE(done_at_version, 1) << "the version waited for discoveries";

  for (auto& s : leaving) s.close();
  ASSERT_TRUE(korvane->wait_count("A waiting discovery was dropped: its client has gone", kLeaving, 60s))
      << korvane->output();

  // The first discovery is answered with the board; the rest are still waiting when korvane ends.
  EXPECT_TRUE(answered.wait_for(1, 120s));
  EXPECT_EQ(korvane->stop(), 0);
  int listed = 0, refused = 0;
  for (auto& f : waiting) {
    const auto a = f.get();
    if (a.status == 200 && json::parse(a.body) == json::array({board("key", sim->pty("key"), "66:55:44:33:22:11", kKeyRoles,
                                                                      "SIM00000001")}))
      ++listed;
    else if (a.status == 503 || a.status == -1)
      ++refused;
    else
      ADD_FAILURE() << a.status << " " << a.body;
  }
  EXPECT_GE(listed, 1);
  EXPECT_EQ(listed + refused, kWaiting);
  EXPECT_LT(listed, kWaiting) << "korvane ended while discoveries were still waiting";
}

// The car-access resources through the staged korvane over real sockets, on simulated boards found
// through the simulator's ports file: configuration, initialisation, the whole demonstration with
// the monitor's reports through a proxy, every failure answer, and the mended faults (closing
// during a scan, two initialisations at once, a torn configuration, a bad advertiser, bad bodies).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/korvane_process.hpp"
#include "tests/support/sim_process.hpp"
#include "tests/support/ws_test_client.hpp"

namespace {
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using korvane::test::KorvaneProcess;
using korvane::test::SimProcess;
using korvane::test::StagedTree;

struct Answer {
  int status;
  json body;
};

Answer call(KorvaneProcess& k, http::verb method, const std::string& target, const json& body = nullptr,
            std::chrono::seconds timeout = 120s) {
  auto a = korvane::test::http_send(k.port(), method, target, body.is_null() ? "" : body.dump(), timeout);
  json parsed = json::parse(a.body, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << target << " answered " << a.status << ": " << a.body;
  return {a.status, parsed};
}
Answer post(KorvaneProcess& k, const std::string& target, const json& body, std::chrono::seconds timeout = 120s) {
  return call(k, http::verb::post, target, body, timeout);
}

const std::vector<std::string> kRoles = {"key", "car", "candidate", "monitor"};

class CarAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--boards", "key,car,candidate,monitor"});
    tree_ = std::make_unique<StagedTree>(korvane::test::dist_dir());
    korvane_ = std::make_unique<KorvaneProcess>(*tree_, korvane::test::start_port_for_this_process(20000),
                                                std::vector<std::pair<std::string, std::string>>{
                                                    {"KORVANE_PORTS_FILE", sim_->ports_file().string()}});
  }
  void TearDown() override {
    korvane_.reset();
    tree_.reset();
    sim_.reset();
  }

  std::string pty(const std::string& role) const { return sim_->pty(role); }
  json entry(const std::string& role) const {
    return json{{"port", pty(role)}, {"serial_number", sim_->entry(role)["serial_number"]}, {"role", role}};
  }
  json device_list(const std::vector<std::string>& roles) const {
    json list = json::array();
    for (const auto& r : roles) list.push_back(entry(r));
    return list;
  }
  int start_port() const { return korvane_->port() + 50; }
  json initialize(const std::vector<std::string>& roles) {
    auto a = post(*korvane_, "/car_access/api/initialize-devices", {{"deviceList", device_list(roles)}, {"startPort", start_port()}});
    EXPECT_EQ(a.status, 200);
    return a.body;
  }
  json connect_key_and_car() {
    EXPECT_EQ(post(*korvane_, "/car_access/api/advertise", {{"comPort", pty("key")}}).body, json({{"comPort", pty("key")}}));
    return post(*korvane_, "/car_access/api/scan", {{"comPort", pty("car")}}).body;
  }
  json monitor(bool enable, const json& link) {
    return post(*korvane_, "/connection-monitor/api/connection-monitor",
                {{"carNodeComport", pty("car")}, {"cmrNodeComport", pty("monitor")},
                 {"connectionRole", link["connection_role"]}, {"connectionHandle", link["connection_handle"]},
                 {"enable", enable}}).body;
  }
  int proxy_port() {
    auto m = korvane_->wait_for(R"(Proxy program started on port (\d+))", 5s);
    return m ? std::stoi((*m)[1]) : 0;
  }

  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<StagedTree> tree_;
  std::unique_ptr<KorvaneProcess> korvane_;
};

TEST_F(CarAccess, WholeDemonstrationWithReportsThroughTheThinningProxy) {
  const json ports = initialize(kRoles);
  ASSERT_EQ(ports.size(), 4u) << ports;
  for (size_t i = 0; i < 4; ++i) EXPECT_GE(ports[i].get<int>(), start_port() + static_cast<int>(i));
  // While open, a second initialisation repeats the ports whatever its body names.
  EXPECT_EQ(post(*korvane_, "/car_access/api/initialize-devices", {{"deviceList", json::array()}, {"startPort", 1}}).body, ports);
  EXPECT_NE(korvane_->output().find("Agent node: "), std::string::npos);

  // The monitor's stream through the proxy, which passes one report in ten.
  const int proxy = proxy_port();
  ASSERT_GT(proxy, 0);
  auto opened = korvane::test::http_send(proxy, http::verb::post, "/wsp/api/open-websocket",
                                         json{{"ui_port", korvane_->port() + 150}, {"bkn_ports", {ports[3]}}}.dump());
  const json proxies = json::parse(opened.body);
  ASSERT_TRUE(proxies["success"].get<bool>()) << opened.body;
  korvane::test::WsTestClient monitor_stream(proxies["data"][0].get<int>());

  const json link = connect_key_and_car();
  ASSERT_TRUE(link.is_object()) << link;
  EXPECT_EQ(link["event"], 6);
  EXPECT_EQ(link["connection_role"], 8);
  // The console reader may still be behind the answer on a loaded machine, so the line is waited for.
  EXPECT_TRUE(korvane_->wait_for("Create a connection with \\[17, 34, 51, 68, 85, 102\\] as a central", 5s))
      << korvane_->output();
  EXPECT_TRUE(korvane_->wait_for("connection_data\\n-{70}\\n", 5s));

  const json started = monitor(true, link);
  ASSERT_TRUE(started["success"].get<bool>()) << started;
  for (const char* key : {"event", "access_addr", "connection_handle", "address_type", "dev_address"})
    EXPECT_TRUE(started["message"].contains(key)) << key;
  EXPECT_EQ(started["message"]["event"], 19);
  EXPECT_TRUE(korvane_->wait_for("START UPDATE CONN EVENT", 5s));
  EXPECT_TRUE(korvane_->wait_for("Start Monitoring\\nConnection Handle: ", 5s));

  // Reports arrive thinned, each a whole board message with its port.
  int reports = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (reports < 3 && std::chrono::steady_clock::now() < until) {
    auto text = monitor_stream.next(5s);
    if (!text) continue;
    const json m = json::parse(*text);
    EXPECT_EQ(m["node_comport"], pty("monitor"));
    if (m["message"]["payload"].value("event_type", 0) == 18) ++reports;
  }
  EXPECT_GE(reports, 3);

  const json stopped = monitor(false, link);
  ASSERT_TRUE(stopped["success"].get<bool>()) << stopped;
  EXPECT_EQ(stopped["message"]["event"], 20);
  EXPECT_TRUE(stopped["message"].contains("stop_reason"));

  const json handed = post(*korvane_, "/car_access/api/handover",
                           {{"fromComPort", pty("car")}, {"toComPort", pty("candidate")}, {"connectionHandle", link["connection_handle"]}}).body;
  EXPECT_EQ(handed, json({{"success", true}}));
  EXPECT_TRUE(korvane_->wait_for("Start Candidate Node with time offset \\d+", 5s));

  EXPECT_EQ(call(*korvane_, http::verb::delete_, "/car_access/api/initialize-devices").body, json({{"success", true}}));
  EXPECT_TRUE(korvane_->wait_for("Delete devices", 5s));
  // Closed: the ports are free again and a new initialisation opens the boards anew.
  EXPECT_EQ(initialize({"key"}).size(), 1u);
}

TEST_F(CarAccess, FailureAnswers) {
  // Nothing open yet.
  EXPECT_EQ(post(*korvane_, "/car_access/api/scan", {{"comPort", pty("car")}}).body, json::array());
  EXPECT_EQ(post(*korvane_, "/car_access/api/advertise", {{"comPort", "nowhere"}}).body, json({{"comPort", "nowhere"}}));
  EXPECT_EQ(post(*korvane_, "/car_access/api/handover", json::object()).body,
            json({{"success", false}, {"message", "fromComPort and toComPort are required"}}));
  const json missing{{"success", false},
                     {"message", "carNodeComport, cmrNodeComport, connectionRole and connectionHandle are required"}};
  EXPECT_EQ(post(*korvane_, "/connection-monitor/api/connection-monitor", json::object()).body, missing);
  EXPECT_EQ(post(*korvane_, "/channel-sounding/api/channel-sounding", {{"enable", true}}).body,
            json({{"success", false}, {"message", "carNodeComport and enable are required"}}));

  ASSERT_EQ(initialize({"key", "car", "monitor"}).size(), 3u);
  // A board without the feature a resource needs: the answer names the board and the feature.
  auto no_peripheral = post(*korvane_, "/car_access/api/advertise", {{"comPort", pty("car")}}).body;
  EXPECT_EQ(no_peripheral["success"], false);
  EXPECT_NE(no_peripheral["message"].get<std::string>().find(pty("car")), std::string::npos) << no_peripheral;
  EXPECT_NE(no_peripheral["message"].get<std::string>().find("peripheral"), std::string::npos) << no_peripheral;
  auto no_central = post(*korvane_, "/car_access/api/scan", {{"comPort", pty("key")}}).body;
  EXPECT_NE(no_central["message"].get<std::string>().find("central"), std::string::npos) << no_central;
  auto no_handover = post(*korvane_, "/car_access/api/handover",
                          {{"fromComPort", pty("car")}, {"toComPort", pty("monitor")}, {"connectionHandle", 0}}).body;
  EXPECT_NE(no_handover["message"].get<std::string>().find("handover"), std::string::npos) << no_handover;
  EXPECT_EQ(post(*korvane_, "/car_access/api/handover",
                 {{"fromComPort", pty("car")}, {"toComPort", "nowhere"}, {"connectionHandle", 0}}).body["message"],
            "fromComPort and toComPort are required");
  EXPECT_EQ(post(*korvane_, "/car_access/api/handover",
                 {{"fromComPort", nullptr}, {"toComPort", pty("car")}, {"connectionHandle", 0}}).body["message"],
            "fromComPort and toComPort are required");
  EXPECT_EQ(post(*korvane_, "/connection-monitor/api/connection-monitor",
                 {{"carNodeComport", nullptr}, {"cmrNodeComport", pty("monitor")}, {"connectionRole", 8},
                  {"connectionHandle", 0}, {"enable", true}}).body,
            missing);
  // Every answer ends with a line feed, Channel Sounding's too.
  EXPECT_EQ(korvane::test::http_send(korvane_->port(), http::verb::post, "/channel-sounding/api/channel-sounding",
                                     json{{"carNodeComport", pty("car")}, {"enable", ""}}.dump()).body,
            "{\"success\": true, \"message\": \"Channel sounding disabled\"}\n");

  // Monitor keys: a null or absent enable is a missing key; only true starts, "false" is refused.
  json body{{"carNodeComport", pty("car")}, {"cmrNodeComport", pty("monitor")}, {"connectionRole", 8}, {"connectionHandle", 0}};
  EXPECT_EQ(post(*korvane_, "/connection-monitor/api/connection-monitor", body).body, missing);
  body["enable"] = nullptr;
  EXPECT_EQ(post(*korvane_, "/connection-monitor/api/connection-monitor", body).body, missing);
  // One switch rule for every resource: an empty text stops, any other text starts.
  body["enable"] = "";
  EXPECT_EQ(post(*korvane_, "/connection-monitor/api/connection-monitor", body).body, json({{"success", false}}));
  EXPECT_EQ(korvane_->output().find("start_cm_serving"), std::string::npos) << "nothing was started";
  // With no link the car exports nothing: the start fails with its own text.
  body["enable"] = "false";
  EXPECT_EQ(post(*korvane_, "/connection-monitor/api/connection-monitor", body).body,
            json({{"success", false}, {"message", "Error: didn't get event NWP_CM_SERVING_DATA "}}));
  // A stop that the monitor does not confirm answers success false without a message.
  body["enable"] = false;
  EXPECT_EQ(post(*korvane_, "/connection-monitor/api/connection-monitor", body).body, json({{"success", false}}));

  // Bad bodies are answered 400 with the reason; the program goes on.
  struct Bad {
    const char* target;
    std::string body;
    const char* reason;
  } bad[] = {
      {"/car_access/api/configuration", "not json", "The request body is not JSON"},
      {"/car_access/api/configuration", "{\"other\": 1}", "The body has no \"deviceList\""},
      {"/car_access/api/configuration", "{\"deviceList\": " + std::string(4000, '[') + std::string(4000, ']') + "}",
       "The request body nests deeper than 8 levels"},
      {"/car_access/api/advertise", "{\"comPort\": 5}", "\"comPort\" is not text"},
      {"/car_access/api/scan", "{}", "The body has no \"comPort\""},
      {"/car_access/api/scan", "[]", "The request body is not a JSON object"},
      {"/car_access/api/handover", "{\"fromComPort\": 1, \"toComPort\": \"b\"}", "\"fromComPort\" is not text"},
      {"/car_access/api/handover", json{{"fromComPort", pty("car")}, {"toComPort", pty("car")}}.dump(),
       "The body has no \"connectionHandle\""},
      {"/car_access/api/handover",
       json{{"fromComPort", pty("car")}, {"toComPort", pty("car")}, {"connectionHandle", 65536}}.dump(),
       "\"connectionHandle\" is 65536, outside 0 to 65535"},
      {"/connection-monitor/api/connection-monitor", "{\"carNodeComport\": 1}", "\"carNodeComport\" is not text"},
      {"/connection-monitor/api/connection-monitor",
       json{{"carNodeComport", pty("car")}, {"cmrNodeComport", pty("monitor")}, {"connectionRole", 8},
            {"connectionHandle", -1}, {"enable", true}}.dump(),
       "\"connectionHandle\" is -1, outside 0 to 65535"},
      {"/channel-sounding/api/channel-sounding/setup",
       json{{"carNodeComport", pty("car")}, {"connectionRole", 8}, {"connectionHandle", 65536}}.dump(),
       "\"connectionHandle\" is 65536, outside 0 to 65535"},
      {"/channel-sounding/api/channel-sounding/setup",
       json{{"carNodeComport", pty("car")}, {"connectionRole", 8}, {"connectionHandle", -1}}.dump(),
       "\"connectionHandle\" is -1, outside 0 to 65535"},
      {"/channel-sounding/api/channel-sounding/setup",
       "{\"carNodeComport\": \"" + pty("car") + "\", \"connectionRole\": 8, \"connectionHandle\": 1180591620717411303424}",
       "\"connectionHandle\" is not a whole number"},
      {"/channel-sounding/api/channel-sounding", "{\"carNodeComport\": [], \"enable\": true}", "\"carNodeComport\" is not text"},
  };
  for (const auto& b : bad) {
    auto a = korvane::test::http_send(korvane_->port(), http::verb::post, b.target, b.body);
    EXPECT_EQ(a.status, 400) << b.target << " " << b.body.substr(0, 120);
    EXPECT_EQ(json::parse(a.body, nullptr, false).value("message", ""), b.reason) << b.target << ": " << a.body;
  }
  // With boards open any JSON body of an initialisation gets the open boards' ports.
  EXPECT_EQ(korvane::test::http_send(korvane_->port(), http::verb::post, "/car_access/api/initialize-devices", "[1]").status, 200);
  EXPECT_EQ(call(*korvane_, http::verb::get, "/car_access/api/configuration").status, 200);
}

TEST_F(CarAccess, ClosingEndsARunningScanAndItsBoards) {
  ASSERT_EQ(initialize({"car", "monitor"}).size(), 2u);
  // Nobody advertises the key: the scan runs until the boards are closed.
  auto scan = std::async(std::launch::async, [&] { return post(*korvane_, "/car_access/api/scan", {{"comPort", pty("car")}}).body; });
  ASSERT_TRUE(korvane_->wait_for("scan enabled", 20s)) << korvane_->output();
  // Another request is served meanwhile.
  EXPECT_EQ(call(*korvane_, http::verb::get, "/car_access/api/configuration").status, 200);
  EXPECT_EQ(scan.wait_for(500ms), std::future_status::timeout);
  EXPECT_EQ(call(*korvane_, http::verb::delete_, "/car_access/api/initialize-devices").body, json({{"success", true}}));
  ASSERT_EQ(scan.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(scan.get().is_null());
  // The boards are released: both open again.
  EXPECT_EQ(initialize({"car", "monitor"}).size(), 2u);
}

TEST_F(CarAccess, TwoInitialisationsAtOnceOpenEachBoardOnce) {
  auto first = std::async(std::launch::async, [&] { return initialize({"key", "car"}); });
  auto second = std::async(std::launch::async, [&] { return initialize({"key", "car"}); });
  const json a = first.get();
  const json b = second.get();
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 2u);
  const std::string out = korvane_->output();
  size_t opened = 0;
  for (size_t at = 0; (at = out.find("Agent node: ", at)) != std::string::npos; ++at) ++opened;
  EXPECT_EQ(opened, 2u) << out;
}

TEST_F(CarAccess, ConfigurationIsWrittenWholeAndReadBack) {
  EXPECT_EQ(call(*korvane_, http::verb::get, "/car_access/api/configuration").body, json({{"deviceList", json::array()}}));
  const json body = json::parse(R"({"deviceList": [1, "Schl\u00fcssel", {"port": "\\\\.\\COM10"}], "x": 3})");
  EXPECT_EQ(post(*korvane_, "/car_access/api/configuration", body).body, body);
  std::ifstream in(tree_->dir() / "car_access" / "last_configuration.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[\n    1,\n    \"Schl\\u00fcssel\",\n    {\n        \"port\": \"\\\\\\\\.\\\\COM10\"\n    }\n]");
  EXPECT_EQ(call(*korvane_, http::verb::get, "/car_access/api/configuration").body, json({{"deviceList", body["deviceList"]}}));

  // Larger than 1 MiB: refused, the file unchanged.
  const std::string huge = "{\"deviceList\": \"" + std::string(1100000, 'a') + "\"}";
  EXPECT_EQ(korvane::test::http_send(korvane_->port(), http::verb::post, "/car_access/api/configuration", huge).status, 413);
  EXPECT_EQ(call(*korvane_, http::verb::get, "/car_access/api/configuration").body["deviceList"], body["deviceList"]);

  // Writers and readers at once: every read is one whole configuration or the other.
  const json small{{"deviceList", json::array({1})}};
  json big{{"deviceList", json::array()}};
  for (int i = 0; i < 20000; ++i) big["deviceList"].push_back(i);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) post(*korvane_, "/car_access/api/configuration", i % 2 ? small : big);
  });
  for (int i = 0; i < 40; ++i) {
    const json got = call(*korvane_, http::verb::get, "/car_access/api/configuration").body["deviceList"];
    EXPECT_TRUE(got == small["deviceList"] || got == big["deviceList"] || got == body["deviceList"]) << got.dump().substr(0, 80);
  }
  stop = true;
  writer.join();
}

}  // namespace

// Without startPort korvane chooses the stream ports; GET devices lists each open board with the
// role its entry named and the port it streams on, and an empty list once they are closed.
TEST_F(CarAccess, OpenBoardsAreListedWithTheirRolesAndTheStreamPortsKorvaneChose) {
  EXPECT_EQ(call(*korvane_, http::verb::get, "/car_access/api/devices").body, json({{"devices", json::array()}}));
  auto opened = post(*korvane_, "/car_access/api/initialize-devices", {{"deviceList", device_list({"key", "monitor"})}});
  ASSERT_EQ(opened.status, 200);
  ASSERT_EQ(opened.body.size(), 2u) << opened.body;
  const json devices = call(*korvane_, http::verb::get, "/car_access/api/devices").body["devices"];
  ASSERT_EQ(devices.size(), 2u) << devices;
  const std::vector<std::string> roles = {"key", "monitor"};
  for (size_t i = 0; i < 2; ++i) {
    const json& d = devices[i];
    EXPECT_EQ(d["port"], pty(roles[i]));
    EXPECT_EQ(d["role"], roles[i]);
    EXPECT_EQ(d["serial_number"], sim_->entry(roles[i])["serial_number"].get<std::string>());
    EXPECT_EQ(d["identifier"], i == 0 ? "66:55:44:33:22:11" : "66:55:44:33:22:14");
    EXPECT_EQ(d["state"], "open");
    EXPECT_TRUE(d["message"].is_null());
    EXPECT_EQ(d["websocket_port"], opened.body[i]);
    EXPECT_GT(d["websocket_port"].get<int>(), 0);
    // The stream listens where the list says.
    korvane::test::WsTestClient stream(d["websocket_port"].get<int>());
  }
  const auto caps = devices[1]["capabilities"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(caps.begin(), caps.end(), "CM"), caps.end()) << devices[1];
  ASSERT_EQ(call(*korvane_, http::verb::delete_, "/car_access/api/initialize-devices").status, 200);
  EXPECT_EQ(call(*korvane_, http::verb::get, "/car_access/api/devices").body, json({{"devices", json::array()}}));
}

TEST_F(CarAccess, ABoardThatWentAwayAnswersEveryCallWithTheCause) {
  ASSERT_EQ(initialize({"key", "car"}).size(), 2u);
  ASSERT_EQ(sim_->control("key", "unplug"), "ok");
  // The loss shows in korvane's log with the port's name.
  ASSERT_TRUE(korvane_->wait_for("Board " + pty("key") + " \\(66:55:44:33:22:11\\) is gone", 15s));
  // The list keeps the board, gone, with the cause its stream clients were told.
  const json listed = call(*korvane_, http::verb::get, "/car_access/api/devices").body["devices"];
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["state"], "gone");
  EXPECT_NE(listed[0]["message"].get<std::string>().find("is gone"), std::string::npos) << listed;
  EXPECT_EQ(listed[1]["state"], "open");

  auto advertise = post(*korvane_, "/car_access/api/advertise", {{"comPort", pty("key")}});
  EXPECT_EQ(advertise.status, 200);
  EXPECT_EQ(advertise.body["success"], false) << advertise.body;
  const std::string message = advertise.body.value("message", "");
  EXPECT_NE(message.find(pty("key")), std::string::npos) << message;
  EXPECT_NE(message.find("is gone"), std::string::npos) << message;
  auto handover = post(*korvane_, "/car_access/api/handover",
                       {{"fromComPort", pty("key")}, {"toComPort", pty("car")}, {"connectionHandle", 0}});
  EXPECT_EQ(handover.body["success"], false) << handover.body;
  EXPECT_NE(handover.body.value("message", "").find("is gone"), std::string::npos) << handover.body;

  // The other board goes on.
  auto no_central = post(*korvane_, "/car_access/api/scan", {{"comPort", pty("key")}}).body;
  EXPECT_NE(no_central.dump().find("is gone"), std::string::npos) << no_central;
  EXPECT_EQ(post(*korvane_, "/car_access/api/advertise", {{"comPort", pty("car")}}).body["success"], false)
      << "the car board still answers for itself (it has no peripheral)";
}

namespace {

int thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

double milliseconds_of(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// How a scan start with period, duration and report count 0 reaches the board: the central
// feature, its command 0, five bytes of zeros.
constexpr const char* kScanStart = "00:00:05:00:00:00:00:00:00";

TEST_F(CarAccess, AHundredWaitingScansHoldNoWorkerAndNoThreadEach) {
  ASSERT_EQ(initialize({"car", "monitor"}).size(), 2u);
  const int threads_before = thread_count(korvane_->pid());
  // Nobody advertises the key, so every scan waits; some clients give up and leave.
  constexpr int kScans = 100, kLeaving = 10;
  const std::string scan_body = json{{"comPort", pty("car")}}.dump();
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> leaving;
  boost::asio::io_context io;
  for (int i = 0; i < kLeaving; ++i) {
    auto socket = std::make_unique<boost::asio::ip::tcp::socket>(io);
    socket->connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(korvane_->port())});
    const std::string request = "POST /car_access/api/scan HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(korvane_->port()) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(scan_body.size()) +
                                "\r\n\r\n" + scan_body;
    boost::asio::write(*socket, boost::asio::buffer(request));
    leaving.push_back(std::move(socket));
  }
  std::vector<std::future<korvane::test::HttpAnswer>> scans;
  for (int i = kLeaving; i < kScans; ++i)
    scans.push_back(std::async(std::launch::async, [&] {
      return korvane::test::http_send(korvane_->port(), http::verb::post, "/car_access/api/scan", scan_body, 120s);
    }));
  // The scans are under way once the car has received scan starts from most of them (commands
  // that come while the board scans already are not all kept by the board).
  const auto scan_starts = [&] {
    const std::string got = sim_->control("car", "received 256");
    size_t n = 0;
    for (const auto& command : json::parse(got.substr(got.find(' ') + 1)))
      if (command.get<std::string>() == kScanStart) ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (scan_starts() < kScans / 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_GE(scan_starts(), static_cast<size_t>(kScans / 2)) << "the scans started";
  // A thread that comes and goes of its own (a child's reaper) may be counted; one per scan may not.
  EXPECT_LE(thread_count(korvane_->pid()), threads_before + 2) << "waiting scans take no thread";

  // Other routes answer meanwhile, quickly.
  double slowest = 0;
  for (int i = 0; i < 10; ++i) {
    slowest = std::max(slowest, milliseconds_of([&] {
      EXPECT_EQ(call(*korvane_, http::verb::get, "/korvane/api/version").status, 200);
    }));
  }
  EXPECT_EQ(korvane::test::http_send(korvane_->port(), http::verb::get, "/index.html", "").status, 200);
  // Clients that give up are let go.
  leaving.clear();
  std::cout << "version with " << kScans << " scans waiting: slowest of 10 " << slowest << " ms" << std::endl;

  for (size_t i = 0; i < scans.size(); ++i) ASSERT_EQ(scans[i].wait_for(0s), std::future_status::timeout) << "scan " << i;
  // Closing the boards ends every scan as a closed board's scan ends.
  json closed;
  const double delete_ms = milliseconds_of(
      [&] { closed = call(*korvane_, http::verb::delete_, "/car_access/api/initialize-devices").body; });
  EXPECT_EQ(closed, json({{"success", true}}));
  std::cout << "DELETE with " << kScans - kLeaving << " scans waiting: " << delete_ms << " ms" << std::endl;
  for (size_t i = 0; i < scans.size(); ++i) {
    ASSERT_EQ(scans[i].wait_for(10s), std::future_status::ready) << "scan " << i;
    const auto a = scans[i].get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(json::parse(a.body, nullptr, false), json(nullptr)) << a.body;
  }
  EXPECT_LE(thread_count(korvane_->pid()), threads_before);
}

TEST_F(CarAccess, InitialisationOpensOnlyListedPortsAndEachOnce) {
  const std::string car = pty("car");
  const std::string serial = sim_->entry("car")["serial_number"];
  const std::string spelt = "/dev/./" + car.substr(5);
  struct Case {
    json list;
    std::string reason;
  } cases[] = {
      {json::array({entry("car"), entry("car")}), "Port " + car + " is named twice in \"deviceList\""},
      {json::array({entry("car"), {{"port", spelt}, {"serial_number", serial}}}),
       "Ports " + car + " and " + spelt + " in \"deviceList\" are the same port"},
      {json::array({{{"port", car + std::string(1, '\0') + "x"}, {"serial_number", serial}}}),
       "Port \"" + car + "\\x00x\" holds the control character 0x00"},
      {json::array({{{"port", "/dev/ptmx"}, {"serial_number", nullptr}}}),
       "Port /dev/ptmx is not a serial port korvane lists; GET /korvane/api/available-devices lists the boards, and a "
       "port can be added to the ports file that KORVANE_PORTS_FILE names"},
  };
  struct Body {
    std::string text;
    std::string reason;
  } bodies[] = {
      {"[1]", "The request body is not a JSON object"},
      {"{\"deviceList\": 1}", "\"deviceList\" is not an array"},
      {"{\"deviceList\": [], \"startPort\": 0}", "\"startPort\" is 0, outside 1 to 65535"},
  };
  for (const auto& b : bodies) {
    auto a = korvane::test::http_send(korvane_->port(), http::verb::post, "/car_access/api/initialize-devices", b.text);
    EXPECT_EQ(a.status, 400) << b.text;
    EXPECT_EQ(json::parse(a.body, nullptr, false).value("message", ""), b.reason) << a.body;
  }
  for (const auto& c : cases) {
    auto a = post(*korvane_, "/car_access/api/initialize-devices", {{"deviceList", c.list}, {"startPort", start_port()}});
    EXPECT_EQ(a.status, 400) << c.list;
    EXPECT_EQ(a.body.value("message", ""), c.reason);
  }
  EXPECT_EQ(korvane_->output().find("Agent node: "), std::string::npos) << "nothing was opened";
  // A good list still opens, each board once, on ports korvane chose.
  auto opened = post(*korvane_, "/car_access/api/initialize-devices", {{"deviceList", device_list({"car", "monitor"})}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  ASSERT_EQ(opened.body.size(), 2u);
  EXPECT_GT(opened.body[0].get<int>(), 0);
  korvane::test::WsTestClient stream(opened.body[0].get<int>());
  EXPECT_TRUE(korvane_->wait_count("Agent node: ", 2, 5s));
}

TEST_F(CarAccess, AStoredConfigurationStaysWithinSixteenTimesItsBody) {
  // The costliest body the bounds allow: one-digit numbers at the deepest nesting, each written
  // on a line of its own behind its indentation.
  std::string list = std::string(7, '[');
  while (list.size() < 1000000) list += "0,";
  list.pop_back();
  list += std::string(7, ']');
  const std::string body = "{\"deviceList\": " + list + "}";
  const auto a = korvane::test::http_send(korvane_->port(), http::verb::post, "/car_access/api/configuration", body);
  ASSERT_EQ(a.status, 200) << a.body;
  const auto stored = fs::file_size(tree_->dir() / "car_access" / "last_configuration.json");
  std::cout << "body " << body.size() << " bytes, stored " << stored << " bytes (" << double(stored) / body.size()
            << " times)" << std::endl;
  EXPECT_LE(stored, 16 * body.size());
}

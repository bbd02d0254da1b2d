// The car-access resources through the staged korvane over real sockets, on simulated boards found
// through the simulator's ports file: configuration, initialisation, the whole demonstration with
// the monitor's reports through a proxy, every failure answer, and the mended faults (closing
// during a scan, two initialisations at once, a torn configuration, a bad advertiser, bad bodies).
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
  EXPECT_NE(korvane_->output().find("Create a connection with [17, 34, 51, 68, 85, 102] as a central"), std::string::npos)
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

  // Monitor keys: a null or absent enable is a missing key; only true starts, "false" is refused.
  json body{{"carNodeComport", pty("car")}, {"cmrNodeComport", pty("monitor")}, {"connectionRole", 8}, {"connectionHandle", 0}};
  EXPECT_EQ(post(*korvane_, "/connection-monitor/api/connection-monitor", body).body, missing);
  body["enable"] = nullptr;
  EXPECT_EQ(post(*korvane_, "/connection-monitor/api/connection-monitor", body).body, missing);
  body["enable"] = "false";
  EXPECT_EQ(post(*korvane_, "/connection-monitor/api/connection-monitor", body).body,
            json({{"success", false}, {"message", "enable must be true or false"}}));
  EXPECT_EQ(korvane_->output().find("start_cm_serving"), std::string::npos) << "nothing was started";
  // With no link the car exports nothing: the start fails, naming the event it waited for.
  body["enable"] = true;
  EXPECT_EQ(post(*korvane_, "/connection-monitor/api/connection-monitor", body).body,
            json({{"success", false}, {"message", "Error: didn't get event NWP_CM_SERVING_DATA "}}));
  // A stop that the monitor does not confirm answers success false without a message.
  body["enable"] = false;
  EXPECT_EQ(post(*korvane_, "/connection-monitor/api/connection-monitor", body).body, json({{"success", false}}));

  // Bad bodies end with the generic internal-error answer; the program goes on.
  struct Bad {
    const char* target;
    std::string body;
  } bad[] = {
      {"/car_access/api/configuration", "not json"},
      {"/car_access/api/configuration", "{\"other\": 1}"},
      {"/car_access/api/initialize-devices", "[1]"},
      {"/car_access/api/advertise", "{\"comPort\": 5}"},
      {"/car_access/api/scan", "{}"},
      {"/car_access/api/handover", "{\"fromComPort\": 1, \"toComPort\": \"b\"}"},
      {"/connection-monitor/api/connection-monitor", "{\"carNodeComport\": 1}"},
  };
  for (const auto& b : bad) {
    auto a = korvane::test::http_send(korvane_->port(), http::verb::post, b.target, b.body);
    EXPECT_EQ(a.status, 500) << b.target << " " << b.body;
    EXPECT_EQ(json::parse(a.body, nullptr, false).value("message", ""), "Internal Server Error") << a.body;
  }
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

TEST_F(CarAccess, ABoardThatWentAwayAnswersEveryCallWithTheCause) {
  ASSERT_EQ(initialize({"key", "car"}).size(), 2u);
  ASSERT_EQ(sim_->control("key", "unplug"), "ok");
  // The loss shows in korvane's log with the port's name.
  ASSERT_TRUE(korvane_->wait_for("Board " + pty("key") + " \\(66:55:44:33:22:11\\) is gone", 15s));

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

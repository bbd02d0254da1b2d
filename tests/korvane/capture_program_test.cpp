// Captures through the staged korvane on simulated boards: the flight recorders of discovered and
// open boards as pcapng downloads, a recording to a file within its bound, and a saved capture
// played back by korvane_boardsim --replay, found by discovery, opened by car-access initialise
// and received byte for byte as it was captured.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tesk/capture.hpp"
#include "tesk/pcapng.hpp"
#include "tesk/port_address.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "startup/korvane_config.hpp"
#include "tests/support/korvane_process.hpp"
#include "tests/support/sim_process.hpp"
#include "tests/support/ws_test_client.hpp"

namespace {
namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace pcapng = tesk::pcapng;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using korvane::test::KorvaneProcess;
using korvane::test::SimProcess;
using korvane::test::StagedTree;

constexpr int kFloodReports = 300;

std::unique_ptr<KorvaneProcess> start_korvane(const StagedTree& tree, const fs::path& ports_file) {
  return std::make_unique<KorvaneProcess>(tree, korvane::test::start_port_for_this_process(23000),
                                          std::vector<std::pair<std::string, std::string>>{{"KORVANE_PORTS_FILE", ports_file.string()}});
}

json get_json(KorvaneProcess& k, const std::string& target, int status = 200) {
  const auto a = korvane::test::http_get(k.port(), target);
  EXPECT_EQ(a.status, status) << target << ": " << a.body;
  return json::parse(a.body, nullptr, false);
}

json send_json(KorvaneProcess& k, http::verb method, const std::string& target, const json& body, int status = 200) {
  const auto a = korvane::test::http_send(k.port(), method, target, body.is_null() ? "" : body.dump());
  EXPECT_EQ(a.status, status) << target << ": " << a.body;
  return json::parse(a.body, nullptr, false);
}

pcapng::Capture download(KorvaneProcess& k, const std::string& port) {
  const auto a = korvane::test::http_get(k.port(), "/korvane/api/capture" + (port.empty() ? "" : "?port=" + port));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.content_type, "application/x-pcapng");
  EXPECT_TRUE(a.content_disposition.starts_with("attachment; filename=\"korvane_")) << a.content_disposition;
  return pcapng::read(std::span(reinterpret_cast<const uint8_t*>(a.body.data()), a.body.size()));
}

json device_list(const SimProcess& sim, const std::vector<std::string>& boards) {
  json list = json::array();
  for (const auto& b : boards) list.push_back({{"port", sim.pty(b)}, {"serial_number", sim.entry(b)["serial_number"]}});
  return list;
}

// The frames of a capture in one direction, as "FE:…" texts.
std::vector<std::string> frames(const pcapng::Capture& c, pcapng::Direction d) {
  std::vector<std::string> out;
  for (const auto& p : c.packets)
    if (p.direction() == d) out.push_back(tesk::nice_bytes(p.data));
  return out;
}

size_t count(const std::vector<std::string>& v, const std::string& what) { return size_t(std::count(v.begin(), v.end(), what)); }

// CM reports in a board's stream, until `n` have come (or none comes for a while).
// Returns once the board stream serves this client: the manager takes a client's requests only once
// it hands the client the board's messages, and the handshake's end comes a little before that.
void wait_until_served(korvane::test::WsTestClient& ws) {
  ws.send(R"({"control": {"req": "LIST_DEVICES"}})");
  ASSERT_TRUE(ws.next_matching([](const std::string& t) { return t.find("LIST_DEVICES") != std::string::npos; }, 10s))
      << "the stream answers";
}

std::vector<std::string> stream_reports(korvane::test::WsTestClient& ws, size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto m = ws.next_matching([](const std::string& t) { return t.find("\"event_type\": 18") != std::string::npos; }, 10s);
    if (!m) break;
    // The port the stream came from is this run's; the rest is the board's message.
    const size_t at = m->find("\"node_comport\"");
    out.push_back(at == std::string::npos ? *m : m->substr(0, at));
  }
  return out;
}

class CaptureProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  fs::path folder() {
    if (folder_.empty()) {
      char pattern[] = "/tmp/korvane-capture-XXXXXX";
      folder_ = ::mkdtemp(pattern);
    }
    return folder_;
  }

 private:
  fs::path folder_;
};

TEST_F(CaptureProgram, RecordersOfDiscoveredAndOpenBoardsDownloadAndRecordToAFile) {
  SimProcess sim({"--boards", "key,monitor"});
  StagedTree tree(korvane::test::dist_dir(), true);
  auto korvane = start_korvane(tree, sim.ports_file());
  const std::string key = sim.pty("key"), monitor = sim.pty("monitor");

  ASSERT_EQ(get_json(*korvane, "/korvane/api/available-devices").size(), 2u);
  // The discovery closed both boards again; their recorders stay.
  json listed = get_json(*korvane, "/korvane/api/captures");
  ASSERT_EQ(listed["boards"].size(), 2u) << listed.dump();
  for (const auto& b : listed["boards"]) EXPECT_FALSE(b["open"].get<bool>()) << b.dump();
  // Listed in port order; the key board's entry describes it.
  EXPECT_TRUE(tesk::port_order_less(listed["boards"][0]["port"].get<std::string>(), listed["boards"][1]["port"].get<std::string>()))
      << listed.dump();
  const auto key_entry = std::find_if(listed["boards"].begin(), listed["boards"].end(), [&](const json& b) { return b["port"] == key; });
  ASSERT_NE(key_entry, listed["boards"].end()) << listed.dump();
  EXPECT_EQ((*key_entry)["description"], "TESK board on " + key + ", identifier 66:55:44:33:22:11, probe serial SIM00000001")
      << listed.dump();

  const json ports = send_json(*korvane, http::verb::post, "/car_access/api/initialize-devices",
                               {{"deviceList", device_list(sim, {"key", "monitor"})}, {"startPort", korvane->port() + 60}});
  ASSERT_EQ(ports.size(), 2u);
  listed = get_json(*korvane, "/korvane/api/captures");
  for (const auto& b : listed["boards"]) EXPECT_TRUE(b["open"].get<bool>()) << b.dump();

  // One board: its port, its description, and both sessions' identify exchanges.
  const auto one = download(*korvane, key);
  ASSERT_EQ(one.interfaces.size(), 1u);
  EXPECT_EQ(one.interfaces[0].name, key);
  EXPECT_EQ(one.interfaces[0].description, "TESK board on " + key + ", identifier 66:55:44:33:22:11, probe serial SIM00000001");
  EXPECT_TRUE(one.application.starts_with("korvane " + std::string(korvane::APP_VERSION) + " on ")) << one.application;
  EXPECT_EQ(count(frames(one, pcapng::Direction::outbound), "FE:00:00:39:00:39"), 2u);
  const auto answers = frames(one, pcapng::Direction::inbound);
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](const std::string& f) { return f.starts_with("FE:0D:00:79:00:"); }), 2)
      << "identify answers";
  // Every board, in time order.
  const auto all = download(*korvane, "");
  ASSERT_EQ(all.interfaces.size(), 2u);
  for (size_t i = 1; i < all.packets.size(); ++i) EXPECT_LE(all.packets[i - 1].time_us, all.packets[i].time_us);
  EXPECT_EQ(get_json(*korvane, "/korvane/api/capture?port=/dev/none", 404)["success"], false);

  // A recording of the monitor while it floods, within its bound.
  EXPECT_EQ(send_json(*korvane, http::verb::post, "/korvane/api/capture/recording", {{"max_bytes", 10}}, 400)["success"], false);
  EXPECT_EQ(get_json(*korvane, "/korvane/api/capture/recording", 404)["success"], false);
  const json started = send_json(*korvane, http::verb::post, "/korvane/api/capture/recording",
                                 {{"ports", {monitor}}, {"max_bytes", 1 << 20}});
  ASSERT_TRUE(started["running"].get<bool>()) << started.dump();
  EXPECT_EQ(send_json(*korvane, http::verb::post, "/korvane/api/capture/recording", nullptr, 409)["success"], false);
  korvane::test::WsTestClient stream(ports[1].get<int>());
  ASSERT_NO_FATAL_FAILURE(wait_until_served(stream));
  ASSERT_TRUE(sim.control("monitor", "flood start cm_report 500 " + std::to_string(kFloodReports)).starts_with("ok"));
  ASSERT_EQ(stream_reports(stream, kFloodReports).size(), size_t(kFloodReports));
  const json stopped = send_json(*korvane, http::verb::delete_, "/korvane/api/capture/recording", nullptr);
  EXPECT_FALSE(stopped["running"].get<bool>());
  EXPECT_EQ(stopped["ended"], "stopped");
  const fs::path file = stopped["file"].get<std::string>();
  EXPECT_EQ(file.parent_path(), fs::canonical(tree.dir()) / "logs" / "captures");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_LE(fs::file_size(file), 1u << 20);
  EXPECT_EQ(fs::file_size(file), stopped["bytes"].get<uint64_t>());
  std::ifstream in(file, std::ios::binary);
  const tesk::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto recorded = pcapng::read(bytes);
  ASSERT_EQ(recorded.interfaces.size(), 1u);
  EXPECT_EQ(recorded.interfaces[0].name, monitor);
  const auto reports = frames(recorded, pcapng::Direction::inbound);
  EXPECT_GE(std::count_if(reports.begin(), reports.end(), [](const std::string& f) { return f.find(":59:90:12:00:") != std::string::npos; }),
            kFloodReports);
}

TEST_F(CaptureProgram, AReplayedCaptureDrivesKorvanesStreamUnchanged) {
  StagedTree tree(korvane::test::dist_dir(), true);
  const fs::path saved = folder() / "monitor.pcapng";
  std::vector<std::string> captured_stream;
  pcapng::Capture original;
  {
    SimProcess sim({"--boards", "monitor"});
    auto korvane = start_korvane(tree, sim.ports_file());
    ASSERT_EQ(get_json(*korvane, "/korvane/api/available-devices").size(), 1u);
    const json ports = send_json(*korvane, http::verb::post, "/car_access/api/initialize-devices",
                                 {{"deviceList", device_list(sim, {"monitor"})}, {"startPort", korvane->port() + 60}});
    ASSERT_EQ(ports.size(), 1u);
    korvane::test::WsTestClient stream(ports[0].get<int>());
    ASSERT_NO_FATAL_FAILURE(wait_until_served(stream));
    ASSERT_TRUE(sim.control("monitor", "flood start cm_report 500 " + std::to_string(kFloodReports)).starts_with("ok"));
    captured_stream = stream_reports(stream, kFloodReports);
    ASSERT_EQ(captured_stream.size(), size_t(kFloodReports));
    const auto a = korvane::test::http_get(korvane->port(), "/korvane/api/capture?port=" + sim.pty("monitor"));
    ASSERT_EQ(a.status, 200);
    std::ofstream(saved, std::ios::binary) << a.body;
    original = pcapng::read(std::span(reinterpret_cast<const uint8_t*>(a.body.data()), a.body.size()));
  }

  SimProcess replay({"--replay", saved.string()});
  ASSERT_EQ(replay.boards(), std::vector<std::string>{"replay"});
  EXPECT_EQ(replay.entry("replay")["serial_number"], "SIM00000001") << "the probe serial from the capture";
  auto korvane = start_korvane(tree, replay.ports_file());
  const json found = get_json(*korvane, "/korvane/api/available-devices");
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["identifier"], "66:55:44:33:22:11");
  EXPECT_EQ(found[0]["port"], replay.pty("replay"));
  const json ports = send_json(*korvane, http::verb::post, "/car_access/api/initialize-devices",
                               {{"deviceList", device_list(replay, {"replay"})}, {"startPort", korvane->port() + 60}});
  ASSERT_EQ(ports.size(), 1u);
  korvane::test::WsTestClient stream(ports[0].get<int>());
  const auto replayed_stream = stream_reports(stream, kFloodReports);
  // The client can subscribe only once initialise has answered; in a slow build the replayed board
  // may have sent its first reports by then, which korvane passes to no one. What reaches the
  // client is the captured stream's tail, unchanged (and the recorder below holds every frame).
  ASSERT_GE(replayed_stream.size(), captured_stream.size() / 2) << "most of the replayed reports arrive";
  ASSERT_LE(replayed_stream.size(), captured_stream.size());
  EXPECT_TRUE(std::equal(replayed_stream.begin(), replayed_stream.end(), captured_stream.end() - replayed_stream.size()))
      << "the replayed reports are the captured ones, in order";
  if (replayed_stream.size() == captured_stream.size()) {
    EXPECT_EQ(replayed_stream, captured_stream);
  }

  // What korvane read from the replayed board is what it read from the captured one.
  const auto again = download(*korvane, replay.pty("replay"));
  EXPECT_EQ(frames(again, pcapng::Direction::inbound), frames(original, pcapng::Direction::inbound));
  EXPECT_EQ(frames(again, pcapng::Direction::outbound), frames(original, pcapng::Direction::outbound));
}

}  // namespace

// Key material never reaches a log: a whole pairing session at DEBUG level — bonds read from and
// written to a simulated board through the device API and by a board WebSocket client, OOB data
// both ways, a read-bond event in the undecoded response form, a malformed request — and then
// every log file and the captured console are searched for each key in every text form. The
// WebSocket client itself still receives the events whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "ble_device/ble_device.hpp"
#include "common/logging.hpp"
#include "startup/program_log.hpp"
#include "tests/support/scripted_board.hpp"
#include "tests/support/sim_process.hpp"
#include "tests/support/ws_test_client.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;
using ble_device::BleDevice;
using ble_device::BleDeviceLoggingLevel;
using ble_device::Bond;
using ble_device::BondReadTypes;
using korvane::ordered_json;
using korvane::test::TempDir;
using korvane::test::ScriptedBoard;
using korvane::test::SimProcess;
using korvane::test::WsTestClient;
using korvane::test::read_file;

namespace {

using Bytes = std::vector<uint8_t>;

// Standard output and standard error of this process go to files while it lives.
class ConsoleCapture {
 public:
  explicit ConsoleCapture(const std::filesystem::path& dir) : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
    std::cout.flush();
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    redirect(out_, 1);
    redirect(err_, 2);
  }
  ~ConsoleCapture() { restore(); }
  void restore() {
    if (saved_out_ < 0) return;
    std::cout.flush();
    std::cerr.flush();
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
    // Failures were reported into the capture; show them.
    if (::testing::Test::HasFailure()) {
      std::ifstream in(out_);
      std::string line;
      int show = 0;
      while (std::getline(in, line)) {
        if (line.find("Failure") != std::string::npos) show = 5;
        if (show > 0) --show, std::cerr << line.substr(0, 400) << "\n";
      }
    }
  }
  std::vector<std::filesystem::path> files() const { return {out_, err_}; }

 private:
  static void redirect(const std::filesystem::path& file, int fd) {
    int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  std::filesystem::path out_, err_;
  int saved_out_ = -1, saved_err_ = -1;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Every text form a run of key bytes could take in a line: hex with and without colons or blanks,
// in wire and in reversed order, and the decimal forms of a JSON or record array.
std::vector<std::string> forms(const Bytes& key) {
  std::vector<std::string> out;
  constexpr size_t kRun = 6;  // long enough to be no accident, short enough to catch pieces
  for (const Bytes& order : {key, Bytes(key.rbegin(), key.rend())}) {
    for (size_t at = 0; at + kRun <= order.size(); ++at) {
      std::string colons, plain, blanks, json, compact;
      for (size_t i = at; i < at + kRun; ++i) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", order[i]);
        const std::string sep = i == at ? "" : ":";
        colons += sep + h;
        plain += h;
        blanks += (i == at ? "" : " ") + std::string(h);
        json += (i == at ? "" : ", ") + std::to_string(order[i]);
        compact += (i == at ? "" : ",") + std::to_string(order[i]);
      }
      for (auto& f : {colons, plain, blanks, json, compact}) out.push_back(f);
    }
  }
  return out;
}

// The name of the first form of a key found in the text, or empty.
std::string find_key(const std::string& text, const Bytes& key) {
  const std::string hay = lower(text);
  for (const auto& f : forms(key))
    if (hay.find(f) != std::string::npos) return f;
  return {};
}

Bytes pattern(uint8_t seed) {
  Bytes b(16);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(seed * 31 + i * 7 + 0x5B);
  return b;
}

Bytes bytes_of(const ordered_json& array) { return array.get<Bytes>(); }

Bond bond(uint8_t peer, const Bytes& ltk, const Bytes& irk, const Bytes& srk, size_t n) {
  Bond b;
  b.peer_address = {peer, 0x02, 0x03, 0x04, 0x05, 0x06};
  b.local_ltk = ltk;
  b.local_rand = Bytes(8, 0);
  b.peer_ltk = Bytes(ltk.rbegin(), ltk.rend());
  b.peer_rand = Bytes(8, 0);
  b.irk = irk;
  b.srk = srk;
  b.char_cfg = Bytes(3 * n, 0);
  return b;
}

// A pairing request as a board WebSocket client sends it: synchronous with the request fields, or
// asynchronous, which the registry builds with the event layout (specifier and command as one
// little-endian event_type, then the length and data as hex text).
std::string nwp_request(const std::string& identifier, uint8_t cmd, const Bytes& data, bool synchronous) {
  ordered_json payload;
  if (synchronous) {
    payload = {{"appSpecifier", 3}, {"cmd", cmd}, {"len", data.size()}, {"data", data}};
  } else {
    Bytes rest{uint8_t(data.size()), uint8_t(data.size() >> 8)};
    rest.insert(rest.end(), data.begin(), data.end());
    payload = {{"event_type", 3 | (cmd << 8)}, {"data", tesk::nice_bytes(rest)}};
  }
  return korvane::json_text(ordered_json{
      {"identifier", identifier},
      {"message",
       {{"type", synchronous ? "SyncReq" : "AsyncReq"}, {"subsystem", "RTLS"}, {"command", "NWP"}, {"payload", payload}}}});
}

bool mentions(const std::string& ws_text, uint16_t event_type) {
  return ws_text.find("\"event_type\": " + std::to_string(event_type)) != std::string::npos;
}

}  // namespace

TEST(KeyMasking, APairingSessionAtDebugLeavesNoKeyInAnyLogOrConsole) {
  TempDir dir{"korvane-masktest"};
  std::vector<Bytes> keys;  // everything that must not be logged
  std::vector<std::string> ws_texts;
  std::vector<std::filesystem::path> logs;
  {
    ConsoleCapture console(dir.path);
    logs.push_back(korvane::setup_logging(korvane::ProgramLogOptions{.folder = dir.path / "logs", .suffix = "_mask.log"}));
    auto debug_console = korvane::log::add_stderr_sink(spdlog::level::debug);

    SimProcess sim({"--boards", "key,car"});
    BleDevice key(sim.pty("key"), dir.path / "key_device.txt", BleDeviceLoggingLevel::DEBUG, 0);
    BleDevice car(sim.pty("car"), dir.path / "car_device.txt", BleDeviceLoggingLevel::DEBUG, 0);
    logs.push_back(dir.path / "key_device.txt");
    logs.push_back(dir.path / "car_device.txt");
    ASSERT_TRUE(key.initialize());
    ASSERT_TRUE(car.initialize());
    const std::string key_id = *key.device_node()->identifier();
    WsTestClient client(*key.serving_websocket_port());
    WsTestClient watcher(*key.serving_websocket_port());  // only listens, so it keeps every text

    // Pairing after a connection: the board makes the bond and its keys itself.
    key.peripheral().start_advertising();
    car.central().connect();
    auto& pairing = key.pairing();
    ASSERT_TRUE(key.wait_for_event(6, 10)) << "linked";
    ASSERT_TRUE(pairing.wait_for_event(15, 15)) << "bond saved";
    pairing.get_max_num_char_cfg();
    ASSERT_TRUE(pairing.wait_for_event(144, 10));
    const size_t n = pairing.max_num_char_cfg();
    pairing.read_bond_from_nv(BondReadTypes::READ_BOND_BY_INDEX, Bytes(6, 0));
    auto made = pairing.wait_for_event(145, 10);
    ASSERT_TRUE(made);
    for (const char* field : {"local_ltk", "peer_ltk", "irk", "srk"}) keys.push_back(bytes_of((*made)[field]));

    // A bond written through the device API and one written by the WebSocket client.
    const Bytes api_ltk = pattern(1), api_irk = pattern(2), api_srk = pattern(3);
    keys.insert(keys.end(), {api_ltk, api_irk, api_srk});
    pairing.write_bond_to_nv(bond(1, api_ltk, api_irk, api_srk, n));
    ASSERT_TRUE(pairing.wait_for_event(146, 10));
    const Bytes ws_ltk = pattern(4), ws_irk = pattern(5), ws_srk = pattern(6);
    keys.insert(keys.end(), {ws_ltk, ws_irk, ws_srk});
    client.send(
        nwp_request(key_id, 2, ble_device::wire::bondRecordLayout(n).encode(bond(2, ws_ltk, ws_irk, ws_srk, n).values()), true));
    if (!pairing.wait_for_event(146, 10, 2)) {
      auto answer = client.next_matching([](const std::string& t) { return t.find("\"error\"") != std::string::npos; }, 1s);
      FAIL() << "the client's bond was not written: " << answer.value_or("no error answer") << " / "
             << sim.control("key", "received 1").substr(0, 40);
    }

    // Read back by index: the board sends the keys of both bonds in read-bond events.
    for (uint8_t index : {1, 2}) {
      pairing.read_bond_from_nv(BondReadTypes::READ_BOND_BY_INDEX, Bytes{index, 0, 0, 0, 0, 0});
      ASSERT_TRUE(pairing.wait_for_event(145, 10, size_t(index) + 1));
    }
    EXPECT_EQ(bytes_of((*pairing.last_pairing_record())["local_ltk"]), ws_ltk) << "callers get the keys whole";

    // OOB values both ways: the remote values from the API and the client, the board's own back.
    const Bytes api_confirm = pattern(7), api_random = pattern(8), ws_confirm = pattern(9), ws_random = pattern(10);
    keys.insert(keys.end(), {api_confirm, api_random, ws_confirm, ws_random});
    pairing.set_remote_oob_data(0, api_confirm, api_random);
    Bytes remote{0x00, 0x00};
    remote.insert(remote.end(), ws_confirm.begin(), ws_confirm.end());
    remote.insert(remote.end(), ws_random.begin(), ws_random.end());
    client.send(nwp_request(key_id, 4, remote, false));
    pairing.get_local_oob_data(0);
    auto local = pairing.wait_for_event(147, 10);
    ASSERT_TRUE(local);
    keys.push_back(bytes_of((*local)["oob_confirm"]));
    keys.push_back(bytes_of((*local)["oob_random"]));

    // A request whose data does not match its length is refused, and its error names no byte.
    const Bytes refused = pattern(11);
    keys.push_back(refused);
    std::string bad = nwp_request(key_id, 4, refused, true);
    bad.replace(bad.find("\"len\": 16"), 9, "\"len\": 15");
    client.send(bad);
    auto error = client.next_matching([](const std::string& t) { return t.find("\"error\"") != std::string::npos; }, 10s);
    ASSERT_TRUE(error) << "the client hears why";
    EXPECT_TRUE(find_key(*error, refused).empty()) << *error;

    // The board sees the client's requests whole.
    auto received = sim.control("key", "received");
    EXPECT_FALSE(find_key(received, ws_ltk).empty());
    EXPECT_FALSE(find_key(received, ws_confirm).empty());

    // The client receives the key events whole.
    while (auto t = watcher.next(1s)) ws_texts.push_back(*t);
    size_t read_bonds = 0, local_oobs = 0;
    for (const auto& t : ws_texts) read_bonds += mentions(t, 145), local_oobs += mentions(t, 147);
    EXPECT_EQ(read_bonds, 3u);
    EXPECT_EQ(local_oobs, 1u);
    std::string all_ws;
    for (const auto& t : ws_texts) all_ws += t + "\n";
    EXPECT_FALSE(find_key(all_ws, ws_ltk).empty()) << "the board stream is the user's own data";
    EXPECT_FALSE(find_key(all_ws, bytes_of((*local)["oob_random"])).empty());

    key.done();
    car.done();
    korvane::flush_program_log();
    korvane::log::remove_sink(debug_console);
    console.restore();
    for (const auto& f : console.files()) logs.push_back(f);
  }
  for (const auto& file : logs) {
    const std::string text = read_file(file);
    ASSERT_FALSE(text.empty()) << file << " was written";
    for (const auto& k : keys) EXPECT_EQ(find_key(text, k), "") << "a key in " << file;
  }
  // The searches do find what the lines legitimately hold, so an empty result means something.
  const std::string device_log = read_file(dir.path / "key_device.txt");
  EXPECT_NE(device_log.find("NWP_PAIRING_READ_BOND"), std::string::npos);
  EXPECT_NE(device_log.find("Have "), std::string::npos) << "the node's DEBUG lines are in";
  EXPECT_NE(device_log.find("03:02:"), std::string::npos) << "the write-bond frames are in, masked";
  EXPECT_NE(device_log.find("**:**"), std::string::npos);
}

// A key event in the response form, which no definition decodes: its raw payload is masked in
// the device's line too.
TEST(KeyMasking, TheUndecodedResponseFormIsMaskedToo) {
  TempDir dir{"korvane-masktest"};
  ScriptedBoard board(ScriptedBoard::Identity{.capabilities = 0x4000});
  Bytes payload{0x91, 0x00};
  const Bytes ltk = pattern(12);
  payload.insert(payload.end(), ltk.begin(), ltk.end());
  {
    BleDevice device(board.port(), dir.path / "dev.txt", BleDeviceLoggingLevel::DEBUG, std::nullopt, 100, true, 50, 0.3);
    ASSERT_TRUE(device.initialize());
    const size_t before = device.unknown_event_list().size();
    board.send(tesk::TESKParser::build(3, rtls::kRtlsSubsystem, 144, payload));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (device.unknown_event_list().size() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_GT(device.unknown_event_list().size(), before);
    device.done();
  }
  const std::string text = read_file(dir.path / "dev.txt");
  EXPECT_NE(text.find("'raw_payload': '91:00:**"), std::string::npos) << text;
  EXPECT_EQ(find_key(text, ltk), "");
}

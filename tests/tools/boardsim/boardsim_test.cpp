// The simulator seen from the host: the staged korvane_boardsim, the project's SerialNode and
// the real pseudo-terminals in between.
#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ble_device/wire/central_wire.hpp"
#include "ble_device/wire/cm_wire.hpp"
#include "ble_device/wire/common_wire.hpp"
#include "ble_device/wire/connection_wire.hpp"
#include "ble_device/wire/gatt_wire.hpp"
#include "ble_device/wire/l2cap_wire.hpp"
#include "tesk/capture.hpp"
#include "tesk/pcapng.hpp"
#include "tests/support/sim_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using korvane::test::HostLink;
using korvane::test::SimProcess;
using namespace ble_device::wire;
using korvane::ordered_json;

constexpr uint8_t kSyncRsp = 3, kAsyncReq = 2;

ordered_json decode(const tesk::Layout& layout, const tesk::TESKMessage& m) {
  auto r = layout.decode(m.data);
  EXPECT_TRUE(r.ok()) << r.why;
  return r.record;
}

ordered_json identify(HostLink& host) {
  host.send("IdentifyReq");
  auto m = host.wait_command(kSyncRsp, 0);
  if (!m) return nullptr;
  return rtls::rtlsDefinition().find("IdentifyRsp")->parse(m->data);
}

std::vector<std::string> set_flags(const ordered_json& caps) {
  std::vector<std::string> out;
  for (auto it = caps.begin(); it != caps.end(); ++it)
    if (it.value().get<bool>()) out.push_back(it.key());
  return out;
}

struct IdentifyCase {
  std::string preset;
  std::vector<std::string> flags;
};

TEST(BoardsimIdentify, EachPresetAnswersWithItsCapabilities) {
  const std::vector<IdentifyCase> cases = {
      {"key", {"RTLS_CAP_PERIPHERAL", "RTLS_CAP_CONNECTION", "RTLS_CAP_PAIRING", "RTLS_CAP_L2CAPCOC", "RTLS_CAP_CS",
               "RTLS_CAP_GATT", "RTLS_CAP_CA_SERVER"}},
      {"car", {"CM", "RTLS_CAP_CENTRAL", "RTLS_CAP_HANDOVER", "RTLS_CAP_CONNECTION", "RTLS_CAP_L2CAPCOC", "RTLS_CAP_CS",
               "RTLS_CAP_GATT", "RTLS_CAP_RREQ"}},
      {"candidate", {"RTLS_CAP_CENTRAL", "RTLS_CAP_PERIPHERAL", "RTLS_CAP_HANDOVER", "RTLS_CAP_CONNECTION"}},
      {"monitor", {"CM", "RTLS_CONNECTION_MONITOR"}},
      {"coordinator", {"RTLS_COORDINATOR", "RTLS_CAP_CENTRAL", "RTLS_CAP_CONNECTION"}},
      {"passive", {"RTLS_PASSIVE"}},
  };
  SimProcess sim({"--boards", "key,car,candidate,monitor,coordinator,passive"});
  ASSERT_EQ(sim.boards().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].preset);
    HostLink host(sim.pty(cases[i].preset));
    auto rsp = identify(host);
    ASSERT_TRUE(rsp.is_object());
    EXPECT_EQ(set_flags(rsp["capabilities"]), cases[i].flags);
    EXPECT_EQ(rsp["revNum"], 1);
    EXPECT_EQ(rsp["devId"], "DeviceFamily_ID_KB2");
    EXPECT_EQ(rsp["identifier"], fmt::format("66:55:44:33:22:{:02X}", 0x11 + i));
  }
}

TEST(BoardsimIdentify, AddressEventCarriesTheIdentityAddress) {
  SimProcess sim({"--boards", "key"});
  HostLink host(sim.pty("key"));
  host.send_nwp(7, 0, {});
  auto m = host.wait_event(32);
  ASSERT_TRUE(m);
  auto rec = decode(commonDeviceAddressLayout(), *m);
  EXPECT_EQ(rec["address_mode"], 0);
  EXPECT_EQ(rec["id_address"], "66:55:44:33:22:11");
  EXPECT_EQ(rec["rp_address"], "00:00:00:00:00:00");
}

TEST(BoardsimRadio, AdvertiseScanConnectMtuPhyTerminate) {
  SimProcess sim({"--boards", "key,car"});
  HostLink key(sim.pty("key")), car(sim.pty("car"));

  key.send_nwp(1, 0, {0, 0, 0, 0});
  ASSERT_TRUE(key.wait_event(1));

  car.send_nwp(0, 0, {0, 0, 20, 0, 10});  // 200 ms scan
  ASSERT_TRUE(car.wait_event(3));
  auto report = car.wait_event(5);
  ASSERT_TRUE(report);
  auto rec = decode(advReportLayout(), *report);
  const tesk::Bytes address = rec["address"].get<tesk::Bytes>();
  EXPECT_EQ(address, (tesk::Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  const tesk::Bytes data = rec["data"].get<tesk::Bytes>();
  const tesk::Bytes name{0x09, 0x09, 'K', 'e', 'y', ' ', 'N', 'o', 'd', 'e'};
  EXPECT_NE(std::search(data.begin(), data.end(), name.begin(), name.end()), data.end());
  auto disabled = car.wait_event(4);
  ASSERT_TRUE(disabled);
  auto list = decode(scanDisabledLayout(), *disabled);
  ASSERT_EQ(list["numReport"], 1);
  EXPECT_EQ(list["reports"][0]["bd_address"].get<tesk::Bytes>(), address);

  tesk::Bytes connect{0};
  connect.insert(connect.end(), address.begin(), address.end());
  connect.insert(connect.end(), {1, 0, 0});
  car.send_nwp(0, 2, connect);
  auto c_est = car.wait_event(6), k_est = key.wait_event(6);
  ASSERT_TRUE(c_est && k_est);
  auto c = decode(linkEstablishedLayout(), *c_est), k = decode(linkEstablishedLayout(), *k_est);
  EXPECT_EQ(c["connection_handle"], k["connection_handle"]);
  EXPECT_EQ(c["connection_role"], 8);
  EXPECT_EQ(k["connection_role"], 4);
  EXPECT_EQ(c["dev_address"].get<tesk::Bytes>(), address);
  EXPECT_EQ(k["dev_address"].get<tesk::Bytes>(), (tesk::Bytes{0x12, 0x22, 0x33, 0x44, 0x55, 0x66}));
  EXPECT_TRUE(key.wait_event(2)) << "connectable advertising ends with the connection";
  const uint16_t handle = c["connection_handle"].get<uint16_t>();
  const uint8_t lo = handle & 0xFF, hi = handle >> 8;

  car.send_nwp(9, 0, {lo, hi, 0xF7, 0x00});
  auto c_mtu = car.wait_event(36), k_mtu = key.wait_event(36);
  ASSERT_TRUE(c_mtu && k_mtu);
  EXPECT_EQ(decode(mtuUpdatedLayout(), *c_mtu)["new_conn_mtu"], 247);
  EXPECT_EQ(decode(mtuUpdatedLayout(), *k_mtu)["new_conn_mtu"], 247);

  car.send_nwp(2, 0, {0xFD, 0xFF, 0xFF, 1});
  auto before = car.wait_event(10);
  ASSERT_TRUE(before);
  EXPECT_EQ(decode(connEventReportLayout(), *before)["phy"], "CONNECTION_PHY_1M");
  car.send_nwp(2, 2, {lo, hi, 0, 0, 0, 2, 2});
  auto after = car.wait_for([](const tesk::TESKMessage& m) {
    return HostLink::is_event(m, 10) && connEventReportLayout().decode(m.data).record["phy"] == "CONNECTION_PHY_2M";
  });
  ASSERT_TRUE(after);
  EXPECT_EQ(decode(connEventReportLayout(), *after)["event_type"], "CONNECTION_EVENT_PHY_UPDATE");

  car.send_nwp(2, 3, {lo, hi});
  auto c_term = car.wait_event(7), k_term = key.wait_event(7);
  ASSERT_TRUE(c_term && k_term);
  EXPECT_EQ(decode(linkTerminatedLayout(), *c_term)["reason"], 0x16);
  EXPECT_EQ(decode(linkTerminatedLayout(), *k_term)["reason"], 0x13);
}

TEST(BoardsimRadio, L2capChannelCarriesData) {
  SimProcess sim({"--boards", "key,car"});
  HostLink key(sim.pty("key")), car(sim.pty("car"));
  key.send_nwp(1, 0, {0, 0, 0, 0});
  ASSERT_TRUE(key.wait_event(1));
  car.send_nwp(0, 2, {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 1, 0, 0});
  ASSERT_TRUE(car.wait_event(6));
  // The key opens its PSM before the car asks for it: the two boards read their ports on their
  // own threads, so the car's request could otherwise reach the key first.
  const std::string before = sim.control("key", "received");
  key.send_nwp(8, 0, {0x80, 0});
  for (int i = 0; i < 100 && sim.control("key", "received") == before; ++i) std::this_thread::sleep_for(50ms);
  car.send_nwp(8, 2, {0, 0, 0x81, 0, 0x80, 0});
  auto c_ch = car.wait_event(49), k_ch = key.wait_event(49);
  ASSERT_TRUE(c_ch && k_ch);
  auto cc = decode(l2capChannelEstablishedLayout(), *c_ch), kc = decode(l2capChannelEstablishedLayout(), *k_ch);
  EXPECT_EQ(cc["result"], 0);
  EXPECT_EQ(cc["peerCID"], kc["CID"]);
  const uint16_t cid = cc["CID"].get<uint16_t>();
  car.send_nwp(8, 4, {0, 0, uint8_t(cid), uint8_t(cid >> 8), 3, 0, 1, 2, 3});
  auto data = key.wait_event(48);
  ASSERT_TRUE(data);
  auto d = decode(l2capDataReceivedLayout(), *data);
  EXPECT_EQ(d["CID"], kc["CID"]);
  EXPECT_EQ(d["data"].get<tesk::Bytes>(), (tesk::Bytes{1, 2, 3}));
  // A PSM nobody opened is refused.
  car.send_nwp(8, 2, {0, 0, 0x81, 0, 0x99, 0});
  auto refused = car.wait_event(49);
  ASSERT_TRUE(refused);
  EXPECT_EQ(decode(l2capChannelEstablishedLayout(), *refused)["result"], 2);
}

// Each fault as the frame link should see it.
TEST(BoardsimFaults, FrameLinkCopesWithNoiseSplitAndBadChecksums) {
  struct Case {
    const char* fault;
    const char* value;
  };
  for (const Case& c : std::vector<Case>{{"noise", "on"}, {"split", "on"}}) {
    SCOPED_TRACE(c.fault);
    SimProcess sim({"--boards", "key"});
    ASSERT_EQ(sim.control("key", std::string("fault ") + c.fault + " " + c.value), "ok");
    HostLink host(sim.pty("key"));
    for (int i = 0; i < 5; ++i) {
      auto rsp = identify(host);
      ASSERT_TRUE(rsp.is_object());
      EXPECT_EQ(rsp["identifier"], "66:55:44:33:22:11");
    }
  }
  SimProcess sim({"--boards", "key"});
  HostLink host(sim.pty("key"));
  ASSERT_TRUE(identify(host).is_object());
  ASSERT_EQ(sim.control("key", "fault bad_checksum 1"), "ok");
  ASSERT_EQ(sim.control("key", "debug 1 dropped"), "ok");
  ASSERT_EQ(sim.control("key", "debug 2 kept"), "ok");
  auto m = host.wait_command(kAsyncReq, 130);
  ASSERT_TRUE(m);
  auto rec = rtls::rtlsDefinition().find("DebugRsp")->parse(m->data);
  EXPECT_EQ(rec["debug_value"], 2);
  EXPECT_EQ(rec["debug_string"], "kept");
}

TEST(BoardsimFaults, IdentifyFaults) {
  {
    SimProcess sim({"--boards", "key"});
    ASSERT_EQ(sim.control("key", "fault silent on"), "ok");
    HostLink host(sim.pty("key"));
    EXPECT_TRUE(identify(host).is_null());
    host.send("HeapReq");
    EXPECT_TRUE(host.wait_command(kSyncRsp, 54)) << "a silent board still answers other requests";
  }
  {
    SimProcess sim({"--boards", "key"});
    ASSERT_EQ(sim.control("key", "fault late_identify 800"), "ok");
    HostLink host(sim.pty("key"));
    host.send("IdentifyReq");
    EXPECT_FALSE(host.wait_command(kSyncRsp, 0, 300ms));
    EXPECT_TRUE(host.wait_command(kSyncRsp, 0, 3s));
  }
  {
    SimProcess sim({"--boards", "key"});
    ASSERT_EQ(sim.control("key", "fault early_events on"), "ok");
    HostLink host(sim.pty("key"));
    host.send("IdentifyReq");
    auto first = host.wait_for([](const tesk::TESKMessage&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_NE(static_cast<int>(first->type), kSyncRsp) << "an event comes before the identify answer";
    EXPECT_TRUE(host.wait_command(kSyncRsp, 0));
  }
}

TEST(BoardsimFaults, HardwareAssertAndRtlsAssert) {
  SimProcess sim({"--boards", "car"});
  HostLink host(sim.pty("car"));
  ASSERT_EQ(sim.control("car", "fault hw_assert"), "ok");
  auto util = host.wait_for([](const tesk::TESKMessage& m) { return m.subsystem == rtls::kUtilSubsystem; });
  ASSERT_TRUE(util);
  EXPECT_EQ(rtls::utilDefinition().find("AssertRsp")->parse(util->data)["subcause"], "OUT_OF_MEMORY");
  ASSERT_EQ(sim.control("car", "assert HAL_ASSERT_CAUSE_HW_ERROR"), "ok");
  auto a = host.wait_command(kAsyncReq, 128);
  ASSERT_TRUE(a);
  EXPECT_EQ(rtls::rtlsDefinition().find("AssertRsp")->parse(a->data)["cause"], "HAL_ASSERT_CAUSE_HW_ERROR");
}

TEST(BoardsimFaults, UnplugEndsTheSerialNodeWithAFailure) {
  SimProcess sim({"--boards", "key,car"});
  HostLink host(sim.pty("key"));
  ASSERT_TRUE(identify(host).is_object());
  ASSERT_EQ(sim.control("key", "unplug"), "ok");
  host.node().join();
  EXPECT_TRUE(host.node().exception().has_value());
  EXPECT_EQ(sim.control("key", "reset"), "error: board is unplugged");
  HostLink other(sim.pty("car"));
  EXPECT_TRUE(identify(other).is_object()) << "the other board is unaffected";
}

TEST(BoardsimFaults, APluggedBoardAnswersOnItsNewPortAndTheFileListsIt) {
  SimProcess sim({"--boards", "key,car"});
  {
    HostLink host(sim.pty("key"));
    ASSERT_TRUE(identify(host).is_object());
    ASSERT_EQ(sim.control("key", "unplug"), "ok");
    host.node().join();
    ASSERT_TRUE(host.node().exception().has_value());
  }
  EXPECT_EQ(sim.control("car", "plug"), "error: board is not unplugged");
  const std::string answer = sim.control("key", "plug");
  ASSERT_EQ(answer.rfind("ok /dev/", 0), 0u) << answer;
  const std::string pty = answer.substr(3);
  EXPECT_EQ(sim.entry("key")["device"], pty);
  EXPECT_EQ(sim.entry("car")["device"], sim.pty("car"));
  EXPECT_EQ(sim.control("key", "plug"), "error: board is not unplugged");
  // The board boots after boot_ms; identify is asked until it answers.
  HostLink again(pty);
  ordered_json caps;
  for (int i = 0; i < 20 && !caps.is_object(); ++i) caps = identify(again);
  EXPECT_TRUE(caps.is_object());
  EXPECT_NE(sim.control("key", "status").find("\"power\": \"on\""), std::string::npos);
}

TEST(BoardsimControl, ResetLosesLinksAndAnswersAgain) {
  SimProcess sim({"--boards", "key,car"});
  HostLink key(sim.pty("key")), car(sim.pty("car"));
  key.send_nwp(1, 0, {0, 0, 0, 0});
  ASSERT_TRUE(key.wait_event(1));
  car.send_nwp(0, 2, {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 1, 0, 0});
  ASSERT_TRUE(car.wait_event(6));
  ASSERT_EQ(sim.control("key", "reset 100"), "ok");
  auto lost = car.wait_event(7);
  ASSERT_TRUE(lost);
  EXPECT_EQ(decode(linkTerminatedLayout(), *lost)["reason"], 0x08);
  EXPECT_TRUE(key.identify_within(5s)) << "answers again once rebooted";
  EXPECT_NE(sim.control("key", "status").find("\"links\": 0"), std::string::npos);
}

TEST(BoardsimControl, BadCommandsGetClearErrors) {
  SimProcess sim({"--boards", "key"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"launch", "error: unknown command \"launch\""},
      {"reset -5", "error: reset delay must be 0..600000 milliseconds"},
      {"power sideways", "error: usage: power on|off"},
      {"fault gremlins", "error: unknown fault \"gremlins\""},
      {"fault noise maybe", "error: fault noise takes on or off"},
      {"flood start lasers 10", "error: flood kind must be cm_report or conn_event"},
      {"move far", "error: distance must be a number of metres 0..1000000"},
      {"move 2.5", "ok"},
  };
  for (const auto& [cmd, answer] : cases) EXPECT_EQ(sim.control("key", cmd), answer) << cmd;
}

TEST(BoardsimFlood, EventsCarrySequenceAndSendTime) {
  SimProcess sim({"--boards", "monitor"});
  HostLink host(sim.pty("monitor"));
  ASSERT_TRUE(identify(host).is_object());
  ASSERT_EQ(sim.control("monitor", "flood start cm_report 2000 200").substr(0, 2), "ok");
  tesk::Layout flood{[] {
    auto f = cmReportLayout().fields();
    f.push_back(tesk::fields::u32("seq"));
    f.push_back(tesk::fields::u32("send_time_us"));
    return f;
  }()};
  for (uint32_t i = 0; i < 200; ++i) {
    auto m = host.wait_event(18);
    ASSERT_TRUE(m) << "event " << i;
    auto rec = decode(flood, *m);
    ASSERT_EQ(rec["seq"], i);
    EXPECT_EQ(decode(cmReportLayout(), *m)["event"], 18) << "the plain report layout still reads it";
  }
  EXPECT_FALSE(host.wait_event(18, 200ms));
  const std::string status = sim.control("monitor", "status");
  EXPECT_NE(status.find("\"flooding\": false, \"flood_sent\": 200"), std::string::npos) << status;
}

// A capture of two boards without packets.
std::string capture_of_two(const std::filesystem::path& dir) {
  tesk::Bytes file;
  tesk::pcapng::Writer w(file);
  w.section_header("test");
  w.interface({"/dev/ttyA", ""});
  w.interface({"/dev/ttyB", ""});
  const auto path = dir / "two.pcapng";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  return path.string();
}

TEST(BoardsimStartup, BadCommandLinesAndScenariosExitWithAMessage) {
  const auto exe = (korvane::test::dist_dir() / "korvane_boardsim").string();
  const korvane::test::TempDir folder("korvane-scenario");
  const std::filesystem::path& dir = folder.path;
  int files = 0;
  auto scenario = [&](const std::string& text) {
    const auto p = dir / ("s" + std::to_string(files++) + ".json");
    std::ofstream(p) << text;
    return p.string();
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{exe}, "give either --boards or --scenario"},
      {{exe, "--boards", "key,toaster"}, "unknown preset \"toaster\""},
      {{exe, "--scenario", scenario("{")}, "scenario is not valid JSON"},
      {{exe, "--scenario", scenario(R"({"boards": [{"preset": "key", "colour": 1}]})")}, "has an unknown key \"colour\""},
      {{exe, "--scenario", scenario(R"({"boards": [{"capabilities": ["FLYING"]}]})")}, "is no capability flag name"},
      {{exe, "--scenario", scenario(R"({"boards": [{"identifier": "12:34"}]})")}, "must be six hex bytes"},
      {{exe, "--scenario", scenario(R"({"boards": [{"faults": {"bad_checksum": -1}}]})")}, "must be within"},
      {{exe, "--replay", (dir / "missing.pcapng").string()}, "cannot read"},
      {{exe, "--replay", scenario("{}")}, "not a pcapng file"},
      {{exe, "--boards", "key", "--board", "/dev/ttyACM0"}, "--board goes with --replay"},
      {{exe, "--replay", capture_of_two(dir)}, "the capture holds 2 boards (/dev/ttyA, /dev/ttyB); choose one with --board PORT"},
      {{exe, "--replay", capture_of_two(dir), "--board", "/dev/ttyC"}, "the capture holds no board /dev/ttyC; it holds /dev/ttyA, /dev/ttyB"},
  };
  for (const auto& c : cases) {
    auto [code, err] = korvane::test::run_program(c.args);
    EXPECT_EQ(code, 2) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

TEST(BoardsimStartup, ScenarioSetsIdentityAndFaults) {
  const korvane::test::TempDir folder("korvane-scenario");
  const auto file = folder.path / "s.json";
  std::ofstream(file) << R"({"boards": [
    {"name": "fob", "preset": "key", "identifier": "AA:BB:CC:DD:EE:01", "device_family": "DeviceFamily_ID_KC1L",
     "revision": 7, "serial_number": "FOB1", "address_mode": "ADDRMODE_RP_WITH_PUBLIC_ID",
     "rp_address": "5A:00:00:00:00:01", "adv_name": "Fob", "faults": {"noise": true}},
    {"name": "bare", "capabilities": ["RTLS_CAP_CENTRAL"]}]})";
  SimProcess sim({"--scenario", file.string()});
  EXPECT_EQ(sim.boards(), (std::vector<std::string>{"fob", "bare"}));
  EXPECT_EQ(sim.entry("fob")["serial_number"], "FOB1");
  HostLink host(sim.pty("fob"));
  auto rsp = identify(host);
  ASSERT_TRUE(rsp.is_object());
  EXPECT_EQ(rsp["identifier"], "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(rsp["devId"], "DeviceFamily_ID_KC1L");
  EXPECT_EQ(rsp["revNum"], 7);
  host.send_nwp(7, 0, {});
  auto addr = host.wait_event(32);
  ASSERT_TRUE(addr);
  auto rec = decode(commonDeviceAddressLayout(), *addr);
  EXPECT_EQ(rec["address_mode"], 2);
  EXPECT_EQ(rec["rp_address"], "5A:00:00:00:00:01");
  HostLink bare(sim.pty("bare"));
  EXPECT_EQ(set_flags(identify(bare)["capabilities"]), (std::vector<std::string>{"RTLS_CAP_CENTRAL"}));
}

TEST(BoardsimStartup, PortsFileIsRemovedOnExit) {
  SimProcess sim({"--boards", "key,car"});
  EXPECT_EQ(sim.printed_ports_file(), sim.ports_file().string());
  EXPECT_TRUE(std::filesystem::exists(sim.ports_file()));
  EXPECT_EQ(sim.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(sim.ports_file()));
  EXPECT_FALSE(std::filesystem::exists(sim.dir() / "ports.key.sock"));
}

}  // namespace

TEST(BoardsimFlood, AFloodKeepsItsPaceAfterSplitIsSwitchedOff) {
  SimProcess sim({"--boards", "monitor"});
  HostLink host(sim.pty("monitor"));
  ASSERT_TRUE(identify(host).is_object());
  tesk::Layout flood{[] {
    auto f = cmReportLayout().fields();
    f.push_back(tesk::fields::u32("seq"));
    f.push_back(tesk::fields::u32("send_time_us"));
    return f;
  }()};
  auto dropped = [&] { return ordered_json::parse(sim.control("monitor", "status").substr(3))["frames_dropped"].get<uint64_t>(); };
  const uint64_t dropped_before = dropped();
  // At line rate, split on for a while (frames pile up behind the pieces' pauses), then off.
  ASSERT_EQ(sim.control("monitor", "flood start cm_report 100000").substr(0, 2), "ok");
  ASSERT_EQ(sim.control("monitor", "fault split on"), "ok");
  const auto split_until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < split_until) ASSERT_TRUE(host.wait_event(18)) << "split frames arrive";
  ASSERT_EQ(sim.control("monitor", "fault split off"), "ok");

  // Whatever was queued drains; from then on every frame arrives, in order, with none dropped.
  uint32_t last = 0;
  size_t received = 0, gaps = 0;
  const auto read_until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < read_until) {
    auto m = host.wait_event(18);
    ASSERT_TRUE(m) << "the flood goes on after " << received << " frames";
    const uint32_t seq = decode(flood, *m)["seq"];
    if (received > 0 && seq != last + 1) ++gaps;
    last = seq;
    ++received;
  }
  ASSERT_EQ(sim.control("monitor", "flood stop"), "ok");
  RecordProperty("frames_after_split_off", static_cast<int>(received));
  EXPECT_EQ(gaps, 0u) << "frames lost among " << received;
  EXPECT_EQ(dropped(), dropped_before) << "the board dropped frames";
  EXPECT_GT(received, 1000u) << "a small part of what four seconds at line rate carry";
}

// A captured board played back: each captured request brings its captured answers, the board's
// packets keep their captured order (an early request sends those before it at once), and a
// synchronous request the capture holds no more is answered with its first captured answer.
TEST(BoardsimReplay, CapturedAnswersFollowTheirRequestsInCapturedOrder) {
  const auto frame = [](std::string_view definition, const ordered_json& values) {
    const auto* def = rtls::rtlsDefinition().find(definition);
    const tesk::Bytes data = def->layout ? def->layout->encode(values) : tesk::Bytes{};
    return tesk::TESKParser::build(static_cast<uint8_t>(def->type), rtls::kRtlsSubsystem, def->command, data);
  };
  const tesk::Bytes identify = frame("IdentifyReq", ordered_json::object());
  const tesk::Bytes heap = frame("HeapReq", ordered_json::object());
  std::vector<tesk::Bytes> board = {
      frame("IdentifyRsp", {{"capabilities", 0x2000}, {"revNum", 3}, {"devId", 5}, {"identifier", "66:55:44:33:22:99"}}),
      {0xAA, 0xBB},
      frame("DebugRsp", {{"debug_value", 7}, {"debug_string", "before the heap request"}}),
      frame("HeapRsp", {{"totalHeap", 1000}, {"freeHeap", 600}}),
  };
  for (uint16_t i = 0; i < 5; ++i) board.push_back(frame("NwpAsyncRsp", {{"event_type", 18}, {"data", fmt::format("{:02X}", i)}}));
  tesk::Bytes file;
  tesk::pcapng::Writer w(file);
  w.section_header("test");
  w.interface({"/dev/ttyCAPTURED", "TESK board on /dev/ttyCAPTURED, identifier 66:55:44:33:22:99, probe serial CAP1"});
  using tesk::pcapng::Direction;
  const auto put = [&](uint64_t ms, Direction d, const tesk::Bytes& b) {
    w.packet(0, 1797602531000000 + ms * 1000,
             tesk::pcapng::flags_of(b.size() > 2 ? tesk::PacketKind::frame : tesk::PacketKind::noise, d), b);
  };
  put(0, Direction::outbound, identify);
  put(1, Direction::inbound, board[0]);
  put(300, Direction::inbound, board[1]);
  put(301, Direction::inbound, board[2]);
  put(400, Direction::outbound, heap);
  put(401, Direction::inbound, board[3]);
  for (size_t i = 4; i < board.size(); ++i) put(420 + 20 * (i - 4), Direction::inbound, board[i]);
  char tmpl[] = "/tmp/korvane-replay-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::filesystem::path capture = std::filesystem::path(tmpl) / "board.pcapng";
  std::ofstream(capture, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

  SimProcess sim({"--replay", capture.string()});
  EXPECT_EQ(sim.entry("replay")["serial_number"], "CAP1");
  const std::string port = sim.pty("replay");
  // The recorder keeps what earlier tests did on a pseudo-terminal of the same name.
  const auto since = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  {
    HostLink host(port);
    host.send("IdentifyReq");
    ASSERT_TRUE(host.wait_command(kSyncRsp, 0));
    // Long before the board's next packets are due.
    host.send("HeapReq");
    ASSERT_TRUE(host.wait_command(kSyncRsp, 54));
    for (uint16_t i = 0; i < 5; ++i) {
      auto m = host.wait_event(18);
      ASSERT_TRUE(m) << i;
      EXPECT_EQ(m->data.back(), i);
    }
    host.send("IdentifyReq");
    ASSERT_TRUE(host.wait_command(kSyncRsp, 0)) << "a request the capture has passed: its first captured answer";
  }
  const auto recorder = tesk::FlightRecorders::instance().find(port);
  ASSERT_TRUE(recorder);
  const auto got = tesk::pcapng::read(tesk::write_capture({{recorder, ""}}, rtls::nodeSubsystemMap(), "korvane test"));
  std::vector<std::string> received, expected;
  for (const auto& p : got.packets)
    if (p.direction() == Direction::inbound && p.time_us >= since) received.push_back(tesk::nice_bytes(p.data));
  for (const auto& b : board) expected.push_back(tesk::nice_bytes(b));
  expected.push_back(tesk::nice_bytes(board[0]));
  EXPECT_EQ(received, expected);
  std::filesystem::remove_all(tmpl);
}

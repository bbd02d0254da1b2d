// rfc2217:// ports end to end: the serial node talks Telnet with RFC 2217 to ser2net's
// telnet(rfc2217) accepter on loopback, which exports a pseudo-terminal (the test playing the
// board) or a simulated board. Skipped with the reason when ser2net cannot start.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "ble_device/wire/cm_wire.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "tesk/rfc2217.hpp"
#include "tesk/serial_node.hpp"
#include "tests/support/pty_pair.hpp"
#include "tests/support/ser2net_process.hpp"
#include "tests/support/sim_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tesk/telnet_codes.hpp"

namespace {

using namespace std::chrono_literals;
using korvane::test::TempDir;
using korvane::test::HostLink;
using korvane::test::PtyPair;
using korvane::test::Ser2netAccepter;
using korvane::test::Ser2netProcess;
using korvane::test::SimProcess;
using tesk::Bytes;
using tesk::SerialNode;
namespace fs = std::filesystem;

constexpr uint8_t kRtls = 25;
constexpr uint8_t kEvent = 0x90;

// A serial node on the test's pseudo-terminal behind ser2net.
struct Line {
  explicit Line(int speed, Ser2netAccepter accepter = Ser2netAccepter::rfc2217)
      : ser2net(pty.slave_path(), dir.path, accepter) {
    if (ser2net.error()) return;
    url = "rfc2217://127.0.0.1:" + std::to_string(ser2net.port());
    node = std::make_unique<SerialNode>(url, speed, in, out, rtls::nodeSubsystemMap(), "rfc2217-test");
    node->start();
  }
  ~Line() {
    if (node) node->stop(), node->join();
  }

  PtyPair pty;
  TempDir dir{"korvane-rfc2217"};
  Ser2netProcess ser2net;
  std::string url;
  std::shared_ptr<tesk::MessageQueue> in = std::make_shared<tesk::MessageQueue>();
  std::shared_ptr<tesk::MessageQueue> out = std::make_shared<tesk::MessageQueue>();
  std::unique_ptr<SerialNode> node;
};

speed_t termios_speed(int speed) {
  switch (speed) {
    case 115200: return B115200;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
  }
}

bool has_iac(const Bytes& frame) { return std::find(frame.begin(), frame.end(), 0xFF) != frame.end(); }

}  // namespace

class Rfc2217Line : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Speeds, Rfc2217Line, ::testing::Values(115200, 460800, 921600));

TEST_P(Rfc2217Line, TheNodeSetsTheExportedLineToItsRateAnd8N1WithoutFlowControl) {
  Line line(GetParam());
  if (line.ser2net.error()) GTEST_SKIP() << *line.ser2net.error();
  ASSERT_TRUE(line.node->wait_started(15s)) << line.node->exception().value_or("not started");
  // ser2net set the line up at 9600; the node's settings were answered before it counted as open.
  // A pseudo-terminal's master reports the settings of its slave.
  termios tio{};
  ASSERT_EQ(::tcgetattr(line.pty.master_fd(), &tio), 0);
  EXPECT_EQ(::cfgetospeed(&tio), termios_speed(GetParam()));
  EXPECT_EQ(::cfgetispeed(&tio), termios_speed(GetParam()));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(tio.c_cflag & PARENB);
  EXPECT_FALSE(tio.c_cflag & CSTOPB);
  EXPECT_FALSE(tio.c_cflag & CRTSCTS);
  EXPECT_FALSE(tio.c_iflag & (IXON | IXOFF));
}

TEST(Rfc2217Port, FramesWithIacBytesCrossBothWaysUnchanged) {
  Line line(SerialNode::kDefaultSpeed);
  if (line.ser2net.error()) GTEST_SKIP() << *line.ser2net.error();
  ASSERT_TRUE(line.node->wait_started(15s)) << line.node->exception().value_or("not started");

  // Board to host: payloads full of 0xFF, and a check byte that is 0xFF itself.
  const std::vector<Bytes> payloads{{0x01, 0xFF, 0x02}, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF}, {0x00, 0xFF, 0xFD, 0x02, 0xFF}};
  Bytes stream;
  for (const auto& p : payloads) {
    const Bytes frame = tesk::TESKParser::build(static_cast<uint8_t>(tesk::TESKTypes::AsyncReq), kRtls, kEvent, p);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(has_iac(tesk::TESKParser::build(2, kRtls, kEvent, payloads[2]))) << "a check byte of 0xFF is among them";
  line.pty.write(stream);
  for (const auto& p : payloads) {
    auto m = line.in->pop_for(10s);
    ASSERT_TRUE(m) << "frame with payload " << tesk::nice_bytes(p);
    EXPECT_EQ(tesk::nice_bytes(m->item.data), tesk::nice_bytes(p));
  }

  // Host to board: the frame arrives byte for byte, its 0xFF bytes undoubled by ser2net.
  tesk::TESKMessage m;
  m.type = tesk::TESKTypes::AsyncReq;
  m.subsystem = kRtls;
  m.command = kEvent;
  m.data = {0xFF, 0x10, 0xFF, 0xFF};
  const Bytes frame = tesk::TESKParser::build(2, kRtls, kEvent, m.data);
  line.out->push(1, m);
  EXPECT_EQ(tesk::nice_bytes(line.pty.read(frame.size(), 10s)), tesk::nice_bytes(frame));
  EXPECT_TRUE(line.pty.read_for(200ms).empty()) << "no Telnet bytes reach the board";
  EXPECT_FALSE(line.node->exception());
}

// A Telnet server played by the test on loopback, for orders ser2net does not produce on demand.
struct ScriptedServer {
  ScriptedServer() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("scripted server");
    url = "rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~ScriptedServer() {
    if (peer >= 0) ::close(peer);
    ::close(listener);
  }
  bool accept(std::chrono::milliseconds timeout) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    peer = ::accept(listener, nullptr, nullptr);
    return peer >= 0;
  }
  void send(const Bytes& bytes) { ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Reads until `count` bytes came or the timeout passed.
  Bytes read(size_t count, std::chrono::milliseconds timeout) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{peer, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      uint8_t buf[256];
      const ssize_t n = ::read(peer, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  int listener = -1;
  int peer = -1;
  std::string url;
};

using namespace telnet_codes;
const Bytes kGreeting{IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3};
// The five settings at 460800 (baud, data size, parity, stop size, control), as a client sends them.
const Bytes kSettings{IAC, SB, 44, 1, 0x00, 0x07, 0x08, 0x00, IAC, SE, IAC, SB, 44, 2, 8, IAC, SE, IAC, SB, 44, 3, 1,
                      IAC, SE, IAC, SB, 44, 4, 1, IAC, SE, IAC, SB, 44, 5, 1, IAC, SE};
const Bytes kAnswers{IAC, SB, 44, 101, 0x00, 0x07, 0x08, 0x00, IAC, SE, IAC, SB, 44, 102, 8, IAC, SE, IAC, SB, 44, 103,
                     1, IAC, SE, IAC, SB, 44, 104, 1, IAC, SE, IAC, SB, 44, 105, 1, IAC, SE};
constexpr size_t kOffers = 15;  // WILL BINARY, WILL SGA, WILL COM-PORT-OPTION, DO BINARY, DO SGA

TEST(Rfc2217Port, DataThatComesDuringTheNegotiationIsKept) {
  ScriptedServer server;
  auto in = std::make_shared<tesk::MessageQueue>();
  auto out = std::make_shared<tesk::MessageQueue>();
  SerialNode node(server.url, SerialNode::kDefaultSpeed, in, out, rtls::nodeSubsystemMap(), "rfc2217-test");
  node.start();
  ASSERT_TRUE(server.accept(10s));
  EXPECT_EQ(server.read(kOffers, 10s).size(), kOffers);
  // A frame with a doubled IAC comes between the server's agreement and its answers.
  const Bytes frame = tesk::TESKParser::build(2, kRtls, kEvent, Bytes{0x01, 0xFF, 0x02});
  Bytes wire = kGreeting;
  wire.insert(wire.end(), {IAC, DO, 44});
  tesk::Rfc2217Codec::encode(frame, wire);
  ASSERT_NO_FATAL_FAILURE(server.send(wire));
  EXPECT_EQ(tesk::nice_bytes(server.read(kSettings.size(), 10s)), tesk::nice_bytes(kSettings));
  EXPECT_FALSE(node.started()) << "the port is not open before the settings are answered";
  ASSERT_NO_FATAL_FAILURE(server.send(kAnswers));
  ASSERT_TRUE(node.wait_started(10s)) << node.exception().value_or("not started");
  auto m = in->pop_for(10s);
  ASSERT_TRUE(m) << "the frame that came during the negotiation is cut";
  EXPECT_EQ(tesk::nice_bytes(m->item.data), "01:FF:02");
  node.stop();
  node.join();
}

TEST(Rfc2217Port, AServerThatRefusesComPortOptionStillOpensTheLineAsItIs) {
  ScriptedServer server;
  auto in = std::make_shared<tesk::MessageQueue>();
  auto out = std::make_shared<tesk::MessageQueue>();
  SerialNode node(server.url, SerialNode::kDefaultSpeed, in, out, rtls::nodeSubsystemMap(), "rfc2217-test");
  node.start();
  ASSERT_TRUE(server.accept(10s));
  EXPECT_EQ(server.read(kOffers, 10s).size(), kOffers);
  Bytes wire = kGreeting;
  wire.insert(wire.end(), {IAC, DONT, 44});
  ASSERT_NO_FATAL_FAILURE(server.send(wire));
  ASSERT_TRUE(node.wait_started(10s)) << node.exception().value_or("not started");
  EXPECT_TRUE(server.read(1, 300ms).empty()) << "no line settings are sent";
  node.stop();
  node.join();
}

TEST(Rfc2217Port, ARawTcpExportNamedRfc2217FailsToOpenWithTheReason) {
  Line line(SerialNode::kDefaultSpeed, Ser2netAccepter::raw);
  if (line.ser2net.error()) GTEST_SKIP() << *line.ser2net.error();
  EXPECT_FALSE(line.node->wait_started(20s));
  line.node->join();
  const auto failure = line.node->exception();
  ASSERT_TRUE(failure) << "a failed open is a port failure";
  EXPECT_NE(failure->find(line.url), std::string::npos) << *failure;
  EXPECT_NE(failure->find("no RFC 2217 answer"), std::string::npos) << *failure;
  EXPECT_NE(failure->find("telnet(rfc2217)"), std::string::npos) << *failure;
  try {
    std::rethrow_exception(line.node->exception_ptr());
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EPROTO);
  }
}

TEST(Rfc2217Port, ASimulatedBoardsFloodArrivesWithoutALostFrame) {
  SimProcess sim({"--boards", "monitor"});
  TempDir dir{"korvane-rfc2217"};
  Ser2netProcess ser2net(sim.pty("monitor"), dir.path, Ser2netAccepter::rfc2217);
  if (ser2net.error()) GTEST_SKIP() << *ser2net.error();
  HostLink host(ser2net.url());
  host.send("IdentifyReq");
  ASSERT_TRUE(host.wait_command(static_cast<uint8_t>(tesk::TESKTypes::SyncRsp), 0x00, 10s)) << "the board answers";
  // The simulator's flood frames: a CM report with a sequence number and a send time appended.
  auto fields = ble_device::wire::cmReportLayout().fields();
  fields.push_back(tesk::fields::u32("seq"));
  fields.push_back(tesk::fields::u32("send_time_us"));
  const tesk::Layout flood(std::move(fields));

  // A counted flood at line rate: sequence numbers, times and check bytes carry 0xFF often.
  constexpr uint32_t kFrames = 4000;
  ASSERT_EQ(sim.control("monitor", "flood start cm_report 100000 " + std::to_string(kFrames)).substr(0, 2), "ok");
  uint32_t next = 0;
  size_t with_iac = 0;
  while (next < kFrames) {
    auto m = host.wait_event(18, 15s);
    ASSERT_TRUE(m) << "frame " << next << " of " << kFrames << " did not come";
    const auto record = flood.decode(m->data);
    ASSERT_TRUE(record.ok()) << record.why;
    ASSERT_EQ(record.record["seq"].get<uint32_t>(), next) << "frames lost or out of order";
    if (has_iac(tesk::TESKParser::build(static_cast<uint8_t>(m->type), m->subsystem, m->command, m->data))) ++with_iac;
    ++next;
  }
  RecordProperty("frames_with_0xFF", static_cast<int>(with_iac));
  EXPECT_GT(with_iac, 20u) << "the flood carried 0xFF bytes";
  EXPECT_FALSE(host.node().exception());
}

// Captures of the serial line: the pcapng format both ways, the cutting of recorded bytes into
// packets by the serial link's rule, the flight recorder's ring and kept opening, the serial node
// recording over a real pseudo-terminal, and a recording to a file within its size bound.
#include "tesk/capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "rtls/rtls_subsystem.hpp"
#include "tesk/serial_node.hpp"
#include "tests/support/codec_support.hpp"
#include "tests/support/temp_dir.hpp"
#if !defined(_WIN32)
#include "tests/support/pty_pair.hpp"
#endif

namespace {

using namespace std::chrono_literals;
using codec_test::hx;
using codec_test::nice;
using tesk::Bytes;
using tesk::PacketKind;
namespace pcapng = tesk::pcapng;
namespace fs = std::filesystem;

const tesk::TESKParser& parser() {
  static const tesk::TESKParser p(rtls::nodeSubsystemMap());
  return p;
}

struct Cut {
  PacketKind kind;
  std::string bytes;
  bool operator==(const Cut&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Cut& c) { return os << pcapng::packet_kind_name(c.kind) << " " << c.bytes; }

struct CutCase {
  const char* what;
  std::vector<const char*> chunks;
  std::vector<Cut> packets;
};

const CutCase kCutCases[] = {
    {"one frame", {"FE 00 00 39 00 39"}, {{PacketKind::frame, "FE:00:00:39:00:39"}}},
    {"a frame over two reads", {"FE 03 00 59", "90 01 02 AA 63"}, {{PacketKind::frame, "FE:03:00:59:90:01:02:AA:63"}}},
    {"noise before a frame", {"12 34 FE 00 00 39 00 39"}, {{PacketKind::noise, "12:34"}, {PacketKind::frame, "FE:00:00:39:00:39"}}},
    {"noise over several reads is one packet", {"01", "02 03", "FE 00 00 39 00 39"},
     {{PacketKind::noise, "01:02:03"}, {PacketKind::frame, "FE:00:00:39:00:39"}}},
    {"a bad checksum, then a frame", {"FE 00 00 79 00 78 FE 00 00 39 00 39"},
     {{PacketKind::bad_checksum, "FE:00:00:79:00:78"}, {PacketKind::frame, "FE:00:00:39:00:39"}}},
    {"a frame cut short by the next one", {"FE 05 00 39 00 01 FE 00 00 39 00 39"},
     {{PacketKind::truncated, "FE:05:00:39:00:01"}, {PacketKind::frame, "FE:00:00:39:00:39"}}},
    {"a start byte whose length is too large is noise", {"FE FF FF 39 00 FE 00 00 39 00 39"},
     {{PacketKind::noise, "FE:FF:FF:39:00"}, {PacketKind::frame, "FE:00:00:39:00:39"}}},
    {"a subsystem the node does not know is noise", {"FE 00 00 35 00 35"}, {{PacketKind::noise, "FE:00:00:35:00:35"}}},
    {"a single start byte before a frame", {"FE FE 00 00 39 00 39"}, {{PacketKind::noise, "FE"}, {PacketKind::frame, "FE:00:00:39:00:39"}}},
    {"the start of a frame at the end", {"FE 00 00 39 00 39 FE 03 00 59 90"},
     {{PacketKind::frame, "FE:00:00:39:00:39"}, {PacketKind::truncated, "FE:03:00:59:90"}}},
    {"a few bytes of a frame at the end", {"FE 03"}, {{PacketKind::truncated, "FE:03"}}},
    {"nothing but noise", {"01 02 03"}, {{PacketKind::noise, "01:02:03"}}},
};

class Cutting : public ::testing::TestWithParam<CutCase> {};

TEST_P(Cutting, PacketsAreWhatTheLinkAcceptsAndSkips) {
  const auto& c = GetParam();
  tesk::PacketCutter cutter(parser());
  std::vector<Cut> got;
  std::vector<uint64_t> times;
  const tesk::PacketCutter::Emit emit = [&](uint64_t t, PacketKind k, std::span<const uint8_t> b) {
    got.push_back({k, tesk::nice_bytes(b)});
    times.push_back(t);
  };
  uint64_t t = 1000;
  Bytes all;
  for (const char* chunk : c.chunks) {
    const Bytes b = hx(chunk);
    all.insert(all.end(), b.begin(), b.end());
    cutter.feed(t++, b, emit);
  }
  cutter.flush(emit);
  EXPECT_EQ(got, c.packets);
  // Every byte is in exactly one packet, in order.
  std::string joined;
  for (const auto& p : got) joined += (joined.empty() || p.bytes.empty() ? "" : ":") + p.bytes;
  EXPECT_EQ(joined, nice(all));
  // A packet read back by itself is what the cutter called it, given the flags it is saved with.
  for (const auto& p : got)
    EXPECT_EQ(tesk::classify_packet(parser(), hx(p.bytes), pcapng::flags_of(p.kind, pcapng::Direction::inbound)), p.kind) << p;
  // A frame's time is the time of the read that completed it.
  if (std::string(c.what) == "a frame over two reads") {
    EXPECT_EQ(times, std::vector<uint64_t>{1001});
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Cutting, ::testing::ValuesIn(kCutCases), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

TEST(Pcapng, WrittenCapturesReadBack) {
  Bytes file;
  pcapng::Writer w(file);
  w.section_header("korvane test", "Linux");
  w.interface({"/dev/ttyACM0", "TESK board on /dev/ttyACM0, identifier 66:55:44:33:22:11, probe serial L1"});
  w.interface({"/dev/ttyACM1", ""});
  const std::vector<pcapng::Packet> packets = {
      {0, 1797602531000001, pcapng::flags_of(PacketKind::frame, pcapng::Direction::outbound), hx("FE 00 00 39 00 39"), 6},
      {1, 1797602531000002, pcapng::flags_of(PacketKind::noise, pcapng::Direction::inbound), hx("01"), 1},
      {0, 1797602531000003, pcapng::flags_of(PacketKind::bad_checksum, pcapng::Direction::inbound), hx("FE 00 00 79 00 78"), 6},
      {1, 1797602531999999, pcapng::flags_of(PacketKind::truncated, pcapng::Direction::inbound), Bytes{}, 0},
  };
  for (const auto& p : packets) w.packet(p.interface, p.time_us, p.flags, p.data);
  EXPECT_EQ(nice(Bytes(file.begin(), file.begin() + 4)), "0A:0D:0D:0A");
  EXPECT_EQ(file.size() % 4, 0u);
  const auto capture = pcapng::read(file);
  EXPECT_EQ(capture.application, "korvane test");
  ASSERT_EQ(capture.interfaces.size(), 2u);
  EXPECT_EQ(capture.interfaces[0].name, "/dev/ttyACM0");
  EXPECT_EQ(capture.interfaces[0].description, "TESK board on /dev/ttyACM0, identifier 66:55:44:33:22:11, probe serial L1");
  EXPECT_EQ(capture.interfaces[1].link_type, pcapng::kTeskLinkType);
  ASSERT_EQ(capture.packets.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(capture.packets[i].interface, packets[i].interface) << i;
    EXPECT_EQ(capture.packets[i].time_us, packets[i].time_us) << i;
    EXPECT_EQ(capture.packets[i].flags, packets[i].flags) << i;
    EXPECT_EQ(capture.packets[i].data, packets[i].data) << i;
  }
  EXPECT_EQ(capture.packets[0].direction(), pcapng::Direction::outbound);
  EXPECT_EQ(capture.packets[1].direction(), pcapng::Direction::inbound);

  // A block cut short at the end (a recording being written) ends the capture there.
  Bytes cut(file.begin(), file.end() - 10);
  EXPECT_EQ(pcapng::read(cut).packets.size(), packets.size() - 1);
}

TEST(Pcapng, DamagedFilesAreRefusedWithTheBlockAndTheFault) {
  Bytes good;
  pcapng::Writer w(good);
  w.section_header("x");
  const size_t shb = good.size();
  w.interface({"p", ""});
  const size_t idb = good.size();
  w.packet(0, 1, 0, hx("FE 00 00 39 00 39"));
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    const char* error;
  };
  const Case cases[] = {
      {"not a capture", [] { return hx("FE 00 00 39 00 39"); }, "not a pcapng file"},
      {"block length not a multiple of 4", [&] { Bytes b = good; b[shb + 4] = 0x1D; return b; }, "block 2 at byte"},
      {"packet of an interface never described", [&] { Bytes b = good; b[idb + 8] = 3; return b; }, "names interface 3"},
      {"packet data past its block", [&] { Bytes b = good; b[idb + 20] = 0xF0; return b; }, "runs past its block"},
      {"section header without byte-order magic", [&] { Bytes b = good; b[8] = 0; return b; }, "byte-order magic"},
  };
  for (const auto& c : cases) {
    try {
      pcapng::read(c.make());
      ADD_FAILURE() << c.what << ": read";
    } catch (const pcapng::FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(FlightRecorder, TheRingKeepsTheNewestReads) {
  tesk::FlightRecorder r("ring", 4096);
  for (int i = 0; i < 200; ++i) r.received(Bytes(100, static_cast<uint8_t>(i)));
  const auto all = r.read();
  ASSERT_FALSE(all.chunks.empty());
  // The reads before the oldest one held are gone, and the first one read says so.
  EXPECT_TRUE(all.chunks.front().after_gap);
  size_t held = 0;
  for (size_t i = 0; i < all.chunks.size(); ++i) {
    held += 16 + all.chunks[i].length;
    if (i > 0) {
      EXPECT_FALSE(all.chunks[i].after_gap) << i;
    }
    EXPECT_EQ(size_t(all.bytes_of(all.chunks[i]).front()), 200 - all.chunks.size() + i) << "the newest reads, in order";
  }
  EXPECT_LE(held, 4096u);
  EXPECT_GT(held, 4096u - 116);
  // Reading on from where the last read ended gives only what came after it.
  r.received(hx("01 02"));
  const auto more = r.read(all.next);
  ASSERT_EQ(more.chunks.size(), 1u);
  EXPECT_FALSE(more.chunks[0].after_gap);
  EXPECT_EQ(more.chunks[0].length, 2u);
  // A place the ring has overwritten since marks the first chunk read from it.
  for (int i = 0; i < 100; ++i) r.received(Bytes(100, 0));
  EXPECT_TRUE(r.read(all.next).chunks.front().after_gap);
}

TEST(FlightRecorder, TheOpeningOfASessionStaysWhenTheRingMovesOn) {
  tesk::FlightRecorder r("opening", 4096);
  r.opened();
  r.sent(hx("FE 00 00 39 00 39"));
  r.received(hx("FE 01 00 79 00 05 7D"));
  for (int i = 0; i < 100; ++i) r.received(Bytes(1000, static_cast<uint8_t>(i)));
  const auto all = r.read();
  ASSERT_GE(all.chunks.size(), 4u);
  EXPECT_EQ(all.chunks[0].kind, tesk::RecordKind::opened);
  EXPECT_EQ(all.chunks[1].kind, tesk::RecordKind::sent);
  EXPECT_EQ(all.chunks[1].length, 6u);
  EXPECT_EQ(all.chunks[2].kind, tesk::RecordKind::received);
  EXPECT_EQ(all.chunks[2].length, 7u);
  size_t gaps = 0;
  for (const auto& c : all.chunks) gaps += c.after_gap;
  EXPECT_EQ(gaps, 1u) << "between the kept opening and the ring";
  EXPECT_EQ(all.bytes_of(all.chunks.back()).front(), 99);
  EXPECT_LT(all.bytes.size(), tesk::FlightRecorder::kOpeningKept + 4096);
  EXPECT_TRUE(r.info().open);
  r.closed();
  EXPECT_FALSE(r.info().open);
}

bool capture_wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<Cut> packets_of(const pcapng::Capture& capture, pcapng::Direction d) {
  std::vector<Cut> out;
  for (const auto& p : capture.packets)
    if (p.direction() == d) out.push_back({tesk::classify_packet(parser(), p.data, p.flags), nice(p.data)});
  return out;
}

#if !defined(_WIN32)
TEST(FlightRecorder, TheSerialNodeRecordsBothDirectionsOfItsPort) {
  korvane::test::PtyPair pty;
  auto inQ = std::make_shared<tesk::MessageQueue>();
  auto outQ = std::make_shared<tesk::MessageQueue>();
  tesk::SerialNode node(pty.slave_path(), tesk::SerialNode::kDefaultSpeed, inQ, outQ, rtls::nodeSubsystemMap());
  node.start();
  ASSERT_TRUE(node.wait_started(5s));
  const auto identify = rtls::rtlsDefinition().find("IdentifyReq")->build({});
  outQ->push(identify.priority, identify.item);
  EXPECT_EQ(nice(pty.read(6)), "FE:00:00:39:00:39");
  pty.write(hx("AA BB FE 00 00 79 00 78 FE 01 00 79 00 05 7D FE 03 00"));
  pty.write(hx("59 90 01 02 AA 63"));
  ASSERT_TRUE(capture_wait_until([&] { return inQ->size() >= 2; }));
  node.stop();
  node.join();

  auto recorder = tesk::FlightRecorders::instance().find(pty.slave_path());
  ASSERT_TRUE(recorder);
  EXPECT_FALSE(recorder->info().open);
  const Bytes file = tesk::write_capture({{recorder, "the test's board"}}, rtls::nodeSubsystemMap(), "korvane test");
  const auto capture = pcapng::read(file);
  ASSERT_EQ(capture.interfaces.size(), 1u);
  EXPECT_EQ(capture.interfaces[0].name, pty.slave_path());
  EXPECT_EQ(capture.interfaces[0].description, "the test's board");
  EXPECT_EQ(packets_of(capture, pcapng::Direction::outbound), (std::vector<Cut>{{PacketKind::frame, "FE:00:00:39:00:39"}}));
  EXPECT_EQ(packets_of(capture, pcapng::Direction::inbound),
            (std::vector<Cut>{{PacketKind::noise, "AA:BB"},
                              {PacketKind::bad_checksum, "FE:00:00:79:00:78"},
                              {PacketKind::frame, "FE:01:00:79:00:05:7D"},
                              {PacketKind::frame, "FE:03:00:59:90:01:02:AA:63"}}));
  for (size_t i = 1; i < capture.packets.size(); ++i) EXPECT_LE(capture.packets[i - 1].time_us, capture.packets[i].time_us);
}
#endif

Bytes file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CaptureRecording, AFileTakesWhatIsHeldAndWhatComesWithinItsBound) {
  const korvane::test::TempDir temp("korvane-recording");
  const fs::path& folder = temp.path;
  auto recorder = tesk::FlightRecorders::instance().attach("recording-test-port");
  ASSERT_TRUE(recorder);
  recorder->sent(hx("FE 00 00 39 00 39"));
  recorder->received(hx("FE 01 00 79 00 05"));

  tesk::CaptureRecording::Options options;
  options.file = folder / "all.pcapng";
  options.ports = {"recording-test-port"};
  options.describe = [](const std::string& port) { return "described " + port; };
  options.interval = 20ms;
  options.application = "korvane test";
  {
    tesk::CaptureRecording recording(options, rtls::nodeSubsystemMap());
    recorder->received(hx("7D FE 00 00 39 00 39"));  // completes the frame begun before the start
    ASSERT_TRUE(capture_wait_until([&] { return recording.status().packets >= 2; }));
    recording.stop();
    const auto status = recording.status();
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.ended, "stopped");
    EXPECT_EQ(status.ports, std::vector<std::string>{"recording-test-port"});
    EXPECT_EQ(status.bytes, fs::file_size(options.file));
  }
#if !defined(_WIN32)
  EXPECT_EQ((fs::status(options.file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
#endif
  const auto capture = pcapng::read(file_bytes(options.file));
  ASSERT_EQ(capture.interfaces.size(), 1u);
  EXPECT_EQ(capture.interfaces[0].description, "described recording-test-port");
  EXPECT_EQ(capture.application, "korvane test");
  EXPECT_EQ(packets_of(capture, pcapng::Direction::inbound),
            (std::vector<Cut>{{PacketKind::frame, "FE:01:00:79:00:05:7D"}, {PacketKind::frame, "FE:00:00:39:00:39"}}));

  // A small bound ends the recording before the packet that would pass it.
  options.file = folder / "bounded.pcapng";
  options.max_bytes = 400;
  tesk::CaptureRecording bounded(options, rtls::nodeSubsystemMap());
  for (int i = 0; i < 20; ++i) recorder->received(hx("FE 00 00 79 00 79"));
  ASSERT_TRUE(capture_wait_until([&] { return !bounded.status().running; }));
  EXPECT_EQ(bounded.status().ended, "size_limit");
  EXPECT_LE(fs::file_size(options.file), 400u);
  EXPECT_GT(pcapng::read(file_bytes(options.file)).packets.size(), 0u);
  tesk::FlightRecorders::instance().detach(recorder);
}

}  // namespace

// SerialNode over real pseudo-terminal pairs: the test plays the board on the master side.
#include "tesk/serial_node.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "ble_device/wire/key_rule.hpp"
#include "common/key_material.hpp"
#include "common/logging.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "tests/support/pty_pair.hpp"
#include "tests/tesk/serial_frames.hpp"

namespace {

using namespace std::chrono_literals;
using korvane::test::PtyPair;
using tesk::Bytes;
using tesk::MessageQueue;
using tesk::SerialNode;
using tesk::TESKMessage;
using tesk::TESKTypes;

// Owns its strings because spdlog's log_msg only refers to the logger name and the text, which
// need not outlive the sink call.
struct LogLine {
  std::string logger;
  spdlog::level::level_enum level;
  std::string text;
};

// Keeps log records in memory for the tests. The node logs on its own thread while the test reads,
// so both sides go through the mutex_ of base_sink, which holds it while it calls sink_it_.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy, so the caller can walk the lines while the node keeps logging.
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> texts(std::string_view logger, spdlog::level::level_enum level) {
    std::vector<std::string> out;
    // Gets its copy through lines() and takes no lock of its own: std::mutex is not recursive, and
    // locking here as well would deadlock.
    for (auto& l : lines())
      if (l.logger == logger && l.level == level) out.push_back(l.text);
    return out;
  }

 protected:
  // Runs with mutex_ already held, so it must not call lines() or texts().
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                      std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Polls every 2 ms. The condition is tested before the deadline, so it is looked at once even with
// a zero timeout.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Compares whole lines: "<<< 9" matches neither the same text behind a port tag nor "<<< 90".
size_t count_of(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

using namespace serial_frames;
// The identify frame with command 4 in place of 0. The last byte is the XOR of those between 0xFE
// and itself: 0x39 ^ 0x04 = 0x3D.
const Bytes kScanFrame{0xFE, 0x00, 0x00, 0x39, 0x04, 0x3D};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class SerialNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_->set_level(spdlog::level::debug);
    // Attached before a node exists, so the lines logged while the port opens are captured too.
    korvane::log::add_sink(sink_);
  }
  void TearDown() override {
    // The node goes first: its destructor joins the thread, so nothing is logged from it once the
    // sink is removed.
    node_.reset();
    korvane::log::remove_sink(sink_);
  }

  // Builds the node without starting it, which lets a test fill the queues or the port before the
  // first pass.
  SerialNode& make_node(std::string port) {
    node_ = std::make_unique<SerialNode>(std::move(port), SerialNode::kDefaultSpeed, inQ_, outQ_,
                                         rtls::nodeSubsystemMap(), "test-node");
    return *node_;
  }
  SerialNode& start_node() {
    auto& node = make_node(pty_.slave_path());
    node.start();
    // Not an ASSERT, because that needs a function returning void. After a failed start the test
    // goes on and fails at its later checks.
    EXPECT_TRUE(node.wait_started(2s));
    return node;
  }
  std::vector<tesk::QMessage> take_in(size_t count, std::chrono::milliseconds timeout = 2s) {
    std::vector<tesk::QMessage> out;
    // One deadline covers all the messages together. On timeout fewer than count come back, so
    // callers check the size before they index.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) break;
      if (auto item = inQ_->pop_for(left)) out.push_back(std::move(*item));
    }
    return out;
  }
  std::vector<std::string> debug_lines() { return sink_->texts("serialnode", spdlog::level::debug); }
  std::vector<std::string> error_lines() { return sink_->texts("serialnode", spdlog::level::err); }
  // Prefix of the log lines that name the port. The line giving the size of a read, such as "<<<
  // 9", has no prefix.
  std::string tag() const { return "[" + pty_.slave_path() + "] "; }

  PtyPair pty_;
  std::shared_ptr<MessageQueue> inQ_ = std::make_shared<MessageQueue>();
  std::shared_ptr<MessageQueue> outQ_ = std::make_shared<MessageQueue>();
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::unique_ptr<SerialNode> node_;
};

// --- frames out ---

TEST_F(SerialNodeTest, IdentifyRequestGoesOutWithItsTwoDebugLines) {
  start_node();
  const auto* identify = rtls::rtlsDefinition().find("IdentifyReq");
  ASSERT_NE(identify, nullptr);
  auto request = identify->build({});
  EXPECT_EQ(request.priority, 1);
  outQ_->push(request.priority, std::move(request.item));

  EXPECT_EQ(pty_.read(kIdentifyFrame.size()), kIdentifyFrame);
  // Read without a wait once the frame has arrived, so the node has to log both lines before it
  // writes the frame.
  const auto lines = debug_lines();
  const std::string text = "TESKMessage(originator=Ap type=SyncReq, subsystem=25, command=RTLS_CMD_IDENTIFY, data=)";
  const auto at = std::find(lines.begin(), lines.end(), tag() + ">>> " + text);
  ASSERT_NE(at, lines.end());
  // Keeps the dereference of at + 1 below within the vector. The hex line must come directly after
  // the message line.
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), tag() + ">>> FE:00:00:39:00:39");
}

TEST_F(SerialNodeTest, EveryQueuedMessageIsWrittenAsOneFrame) {
  start_node();
  outQ_->push(2, message(TESKTypes::AsyncReq, 25, 0x90, {0x01, 0x02, 0xAA}));
  EXPECT_EQ(pty_.read(kNwpFrame.size()), kNwpFrame);
  outQ_->push(2, message(TESKTypes::AsyncReq, 7, 0x11, {0x81}));
  EXPECT_EQ(pty_.read(kUtilFrame.size()), kUtilFrame);
  // Nothing may follow the two frames, which rules out a message written twice.
  EXPECT_TRUE(pty_.read_for(100ms).empty());
}

TEST_F(SerialNodeTest, SynchronousRequestOvertakesQueuedAsynchronousOnes) {
  // Queued before the thread runs, so all three wait before its first pass.
  outQ_->push(2, message(TESKTypes::AsyncReq, 25, 0x90, {0x01, 0x02, 0xAA}));
  outQ_->push(2, message(TESKTypes::AsyncReq, 7, 0x11, {0x81}));
  outQ_->push(1, message(TESKTypes::SyncReq, 25, 4, {}));
  start_node();
  const auto got = pty_.read(kScanFrame.size() + kNwpFrame.size() + kUtilFrame.size());
  ASSERT_GE(got.size(), kScanFrame.size());
  // Pushed last but with priority 1, the synchronous request comes first. The order of the other
  // two is not checked, only that their bytes arrived.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + kScanFrame.size()), kScanFrame);
  EXPECT_EQ(got.size(), kScanFrame.size() + kNwpFrame.size() + kUtilFrame.size());
}

// --- frames in ---

TEST_F(SerialNodeTest, FrameFromTheBoardReachesTheInQueue) {
  start_node();
  pty_.write(kNwpFrame);
  auto got = take_in(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].priority, 1);
  const auto& m = got[0].item;
  EXPECT_EQ(m.originator, tesk::LorimOriginator::Nwp);
  EXPECT_EQ(m.type, TESKTypes::AsyncReq);
  EXPECT_EQ(m.subsystem_name, "RTLS");
  EXPECT_EQ(m.command_name, "NWP");
  EXPECT_EQ(m.data, (Bytes{0x01, 0x02, 0xAA}));

  // Some lines are written after the message is queued, so having the message does not mean that
  // they are all there.
  ASSERT_TRUE(wait_until([&] { return debug_lines().size() >= 4; }));
  const auto lines = debug_lines();
  // The line without a tag gives the bytes of one read. The tagged number is what remains in the
  // buffer after a cut: nine read, none left.
  EXPECT_EQ(count_of(lines, "<<< 9"), 1u);
  EXPECT_EQ(count_of(lines, tag() + "<<< TESKMessage(originator=Nwp type=AsyncReq, subsystem=RTLS, command=NWP, data=01:02:AA)"), 1u);
  EXPECT_GE(count_of(lines, tag() + "<<< 0"), 1u);
}

TEST_F(SerialNodeTest, SplitFrameComesOutAfterItsSecondPart) {
  start_node();
  pty_.write(std::span(kNwpFrame).first(6));
  // Waits until the first part has been read on its own; otherwise both parts could arrive in one
  // read and the split would go untested.
  ASSERT_TRUE(wait_until([&] { return count_of(debug_lines(), "<<< 6") == 1; }));
  EXPECT_FALSE(inQ_->pop_for(100ms));
  // An incomplete frame stays in the buffer whole: six bytes before the attempt to cut and six
  // after it.
  EXPECT_GE(count_of(debug_lines(), tag() + "<<< 6"), 1u);

  pty_.write(std::span(kNwpFrame).subspan(6));
  auto got = take_in(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].item.data, (Bytes{0x01, 0x02, 0xAA}));
  EXPECT_FALSE(inQ_->pop_for(50ms));
}

TEST_F(SerialNodeTest, ThreeFramesInOneRead) {
  // Written before the thread opens the port, so the first pass finds all of them waiting.
  const Bytes three = concat({kNwpFrame, kUtilFrame, kNwpFrame});
  pty_.write(three);
  start_node();
  auto got = take_in(3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& q : got) EXPECT_EQ(q.priority, 1);
  EXPECT_EQ(got[0].item.command_name, "NWP");
  EXPECT_EQ(got[1].item.subsystem_name, "UTIL");
  EXPECT_EQ(got[2].item.command_name, "NWP");
  // The last cut, which finds nothing, is logged after the third message is queued.
  EXPECT_TRUE(wait_until([&] { return count_of(debug_lines(), tag() + "<<< 0") == 2; }));
  const auto lines = debug_lines();
  // The three frames are 9 + 7 + 9 = 25 bytes, taken in a single read.
  EXPECT_EQ(count_of(lines, "<<< " + std::to_string(three.size())), 1u);
  // What is left after each cut: 25 - 9 = 16, then 16 - 7 = 9, then 0.
  EXPECT_EQ(count_of(lines, tag() + "<<< 16"), 1u);
  EXPECT_EQ(count_of(lines, tag() + "<<< 9"), 1u);
}

TEST_F(SerialNodeTest, NoiseBeforeAFrameIsSkipped) {
  start_node();
  // None of the three noise bytes is 0xFE, so the search for a frame start has to pass over them
  // all.
  pty_.write(concat({{0x81, 0x12, 0xC7}, kNwpFrame}));
  auto got = take_in(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].item.data, (Bytes{0x01, 0x02, 0xAA}));
}

// A line that sends nothing but noise is reported when the noise starts and then once a second
// with the byte count, not once per byte.
TEST_F(SerialNodeTest, NoiseIsSummarisedOncePerSecondWithItsByteCount) {
  start_node();
  const Bytes noise(1000, 0x55);
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  size_t sent = 0;
  while (std::chrono::steady_clock::now() < until) {
    pty_.write(noise);
    sent += noise.size();
    std::this_thread::sleep_for(5ms);
  }
  // A good frame after the noise shows that the parser still finds its place. It also marks the
  // point where the noise before it has been dealt with.
  pty_.write(kNwpFrame);
  ASSERT_EQ(take_in(1, 5s).size(), 1u);
  // These warnings come from the "root" logger, so error_lines() and debug_lines() do not see
  // them.
  auto warnings = sink_->texts("root", spdlog::level::warn);
  // One warning at the start and one a second give about three in 2.5 seconds. The bounds leave
  // room for slow scheduling but not for a warning per write.
  EXPECT_GE(warnings.size(), 2u);
  EXPECT_LE(warnings.size(), 5u) << sent << " bytes of noise";
  size_t counted = 0;
  for (const auto& w : warnings) {
    ASSERT_EQ(w.rfind(tag() + "Expected start of frame 0xFE; skipped ", 0), 0u) << w;
    // 38 is the length of "Expected start of frame 0xFE; skipped ", so the number starts right
    // there. A change to the wording must change it too.
    counted += std::stoul(w.substr(tag().size() + 38));
  }
  EXPECT_LE(counted, sent);
  // More than half must be accounted for, which fails if the warnings do not add up the bytes
  // between them. The rest allows for noise not yet reported.
  EXPECT_GT(counted, sent / 2);
}

TEST_F(SerialNodeTest, CuttingGivesWayToTheOutQueueAndResumesWithoutNewBytes) {
  // Three frames wait on the port and two messages on the out-queue before the first pass: that
  // pass writes one message, cuts one frame, sees the second message waiting and gives way. The
  // next pass writes it and cuts the rest although the board says nothing more.
  pty_.write(concat({kNwpFrame, kUtilFrame, kNwpFrame}));
  outQ_->push(1, message(TESKTypes::SyncReq, 25, 0, {}));
  outQ_->push(1, message(TESKTypes::SyncReq, 25, 4, {}));
  start_node();
  EXPECT_EQ(take_in(3).size(), 3u);
  // Both requests have no data and make frames of six bytes, so twelve are expected.
  EXPECT_EQ(pty_.read(2 * kIdentifyFrame.size()).size(), 2 * kIdentifyFrame.size());
  const std::string gave_way = "&&& " + pty_.slave_path() +
                               " We found something in outQ while we parsing input messages, we will break and return";
  // Exactly once: after the second message is written nothing else waits to interrupt the cutting.
  EXPECT_EQ(count_of(debug_lines(), gave_way), 1u);
  EXPECT_EQ(count_of(debug_lines(), "<<< 25"), 1u);  // one read only
}

// --- key material ---

struct MaskCase {
  const char* name;
  Bytes payload;
  // How many leading payload bytes stay readable in the logs; the key starts right behind them.
  size_t shown;
};

const MaskCase kMaskCases[] = {
    {"write bond request", {0x03, 0x02, 0x04, 0x00, 0x11, 0x22, 0x33, 0x44}, 4},
    {"set remote OOB request", {0x03, 0x04, 0x03, 0x00, 0x55, 0x66, 0x77}, 4},
    {"read bond event", {0x91, 0x00, 0x11, 0x22, 0x33, 0x44}, 2},
    {"local OOB event", {0x93, 0x00, 0x55, 0x66, 0x77}, 2},
};

// The refused payloads differ from the key-carrying ones in kind, command or subsystem, or are too
// short to tell, and give no prefix at all. A wider rule would hide ordinary traffic in the logs.
TEST(PairingKeyPrefix, KnowsTheKeyCarryingFramesOnly) {
  // Each test that needs the rule installs it itself, so it passes alone and in any order.
  ble_device::wire::install_key_rule();
  for (const auto& c : kMaskCases) EXPECT_EQ(korvane::key_payload_prefix(25, 144, c.payload), c.shown) << c.name;
  EXPECT_FALSE(korvane::key_payload_prefix(25, 144, Bytes{0x03, 0x01, 0x08, 0x00, 0x01}));  // read bond request
  EXPECT_FALSE(korvane::key_payload_prefix(25, 144, Bytes{0x92, 0x00, 0x01}));              // write bond event
  EXPECT_FALSE(korvane::key_payload_prefix(25, 143, Bytes{0x03, 0x02, 0x00, 0x00, 0x11}));
  EXPECT_FALSE(korvane::key_payload_prefix(7, 144, Bytes{0x91, 0x00, 0x11}));
  EXPECT_FALSE(korvane::key_payload_prefix(25, 144, Bytes{0x03}));
}

TEST(PairingKeyMask, MasksPayloadAfterThePrefixAndTheCheckByte) {
  ble_device::wire::install_key_rule();
  auto m = message(TESKTypes::AsyncReq, 25, 144, {0x03, 0x02, 0x02, 0x00, 0xAB, 0xCD});
  const auto frame = tesk::TESKParser::build(2, 25, 144, m.data);
  // The check byte is hidden along with the two key bytes. Being an XOR over the frame, it would
  // give away a single hidden byte completely and narrow down longer ones.
  EXPECT_EQ(tesk::masked_frame_text(m, frame), "FE:06:00:59:90:03:02:02:00:**:**:**");
  EXPECT_EQ(tesk::masked_message_text(m),
            "TESKMessage(originator=Ap type=AsyncReq, subsystem=25, command=144, data=03:02:02:00:**:**)");
  auto plain = message(TESKTypes::AsyncReq, 25, 144, {0x01, 0x02, 0xAA});
  // The same subsystem and command without a key stay readable down to the check byte.
  EXPECT_EQ(tesk::masked_frame_text(plain, kNwpFrame), "FE:03:00:59:90:01:02:AA:63");
}

// Looks for two neighbouring key bytes, since a single one such as 11 could turn up in unrelated
// text. For 11 22 33 44 it tries 11 22, 22 33 and 33 44, and one pair is enough. A key of one byte
// has no pair and would not be looked for.
bool mentions_key(const std::vector<LogLine>& lines, const Bytes& payload, size_t shown) {
  for (const auto& l : lines)
    for (size_t i = shown; i + 1 < payload.size(); ++i)
      if (l.text.find(tesk::b2ascii(std::span(payload).subspan(i, 2))) != std::string::npos) return true;
  return false;
}

TEST_F(SerialNodeTest, KeyMaterialNeverReachesTheLogLines) {
  ble_device::wire::install_key_rule();
  start_node();
  for (const auto& c : kMaskCases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = tesk::TESKParser::build(2, 25, 144, c.payload);
    outQ_->push(2, message(TESKTypes::AsyncReq, 25, 144, c.payload));
    EXPECT_EQ(pty_.read(frame.size()), frame);
    // Sending the same frame back takes the payload through the incoming log lines as well as the
    // outgoing ones.
    pty_.write(frame);
    auto got = take_in(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].item.data, c.payload);  // only the log lines are masked
  }
  // Waits for one incoming message line per case, so the search below does not run before the last
  // of them is written.
  ASSERT_TRUE(wait_until([&] {
    size_t n = 0;
    for (auto& l : debug_lines()) n += l.find("<<< TESKMessage") != std::string::npos;
    return n == std::size(kMaskCases);
  }));
  // Takes the lines of all captured loggers and levels, so a key printed outside "serialnode"
  // would be found too.
  const auto lines = sink_->lines();
  for (const auto& c : kMaskCases) EXPECT_FALSE(mentions_key(lines, c.payload, c.shown)) << c.name;
  const auto debug = debug_lines();
  // Four key bytes and the check byte make five masks here. The message lines below have no check
  // byte, so they show four and three.
  EXPECT_EQ(count_of(debug, tag() + ">>> FE:08:00:59:90:03:02:04:00:**:**:**:**:**"), 1u);
  EXPECT_EQ(count_of(debug, tag() + "<<< TESKMessage(originator=Nwp type=AsyncReq, subsystem=RTLS, command=NWP, data=91:00:**:**:**:**)"), 1u);
  EXPECT_EQ(count_of(debug, tag() + ">>> TESKMessage(originator=Ap type=AsyncReq, subsystem=25, command=144, data=03:04:03:00:**:**:**)"), 1u);
}

// --- failures and lifecycle ---

TEST_F(SerialNodeTest, NonExistentPortStoresTheFailure) {
  auto& node = make_node("/dev/korvane-no-such-port");
  node.start();
  // A failed open has to end this wait with false; the reason is then found in exception().
  EXPECT_FALSE(node.wait_started(2s));
  node.join();
  EXPECT_TRUE(node.stopped());
  EXPECT_FALSE(node.started());
  ASSERT_TRUE(node.exception());
  EXPECT_NE(node.exception()->find("/dev/korvane-no-such-port"), std::string::npos) << *node.exception();
  EXPECT_NE(node.exception_ptr(), nullptr);
  const auto errors = error_lines();
  // The failure is logged once, with the same text that exception() returns, so a caller reporting
  // it too would print it twice.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], *node.exception());
}

TEST_F(SerialNodeTest, PeerHangUpIsStoredAndEndsTheThread) {
  auto& node = start_node();
  pty_.close_master();
  // stop() is not called here: the thread notices the hang-up itself and marks the node as
  // stopped.
  ASSERT_TRUE(wait_until([&] { return node.stopped(); }, 2s));
  node.join();
  ASSERT_TRUE(node.exception());
  const auto errors = error_lines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], *node.exception());
}

TEST_F(SerialNodeTest, StopEndsTheThreadPromptlyAndJoinReturns) {
  auto& node = start_node();
  EXPECT_FALSE(node.stopped());
  std::this_thread::sleep_for(50ms);  // let it settle into its idle wait
  const auto t0 = std::chrono::steady_clock::now();
  node.stop();
  // True as soon as stop() returns, before the thread is joined, so it does not mean that the port
  // is closed. Only join() gives that.
  EXPECT_TRUE(node.stopped());
  node.join();
  // A tight bound, so stop() has to wake the idle wait and not leave it to run out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_FALSE(node.exception());
  node.stop();  // again: harmless
  node.join();
  // The slave is closed: with nothing holding it open, the master reads EIO.
  uint8_t b;
  EXPECT_EQ(::read(pty_.master_fd(), &b, 1), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(SerialNodeTest, MessagesLeftOnTheOutQueueAfterStopAreNotWritten) {
  auto& node = start_node();
  node.stop();
  node.join();
  outQ_->push(1, message(TESKTypes::SyncReq, 25, 0, {}));
  EXPECT_TRUE(pty_.read_for(100ms).empty());
  // The message is still queued: a stopped node neither writes nor consumes it.
  EXPECT_EQ(outQ_->size(), 1u);
}

TEST_F(SerialNodeTest, DestructorStopsAndJoins) {
  start_node();
  const auto t0 = std::chrono::steady_clock::now();
  node_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // The out-queue outlives the node; pushing onto it must stay harmless.
  outQ_->push(1, message(TESKTypes::SyncReq, 25, 0, {}));
}

TEST_F(SerialNodeTest, IdleNodeDoesNotSpin) {
  start_node();
  std::this_thread::sleep_for(50ms);
  // Process CPU time covers all threads, the node's included. The test thread sleeps meanwhile, so
  // 50 ms in one second allows the node about five percent of a core.
  const auto cpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu() - before, 50ms);
  // ... and still answers at once after sleeping.
  pty_.write(kNwpFrame);
  EXPECT_EQ(take_in(1, 200ms).size(), 1u);
}

TEST_F(SerialNodeTest, UnframeableMessageEndsTheThreadWithoutAPortFailure) {
  auto& node = start_node();
  // The length field has two bytes and ends at 65535, so 70000 bytes of data cannot be framed.
  outQ_->push(2, message(TESKTypes::AsyncReq, 25, 144, Bytes(70000, 0)));
  ASSERT_TRUE(wait_until([&] { return node.stopped(); }, 2s));
  node.join();
  // The thread ends although exception() stays empty, so a caller has to look at stopped() as well
  // to notice it.
  EXPECT_FALSE(node.exception());
  EXPECT_TRUE(error_lines().empty());
}

}  // namespace

// The node thread against a board played on a real pseudo-terminal (on Windows, a socket:// port).
#include <gtest/gtest.h>

#include "ble_device/wire/key_rule.hpp"

#include "rtls/rtls_manager.hpp"
#include "tests/support/codec_support.hpp"
#include "tests/support/scripted_board.hpp"

using namespace std::chrono_literals;
using korvane::test::ScriptedBoard;
using rtls::NodeSubscriber;
using rtls::RTLSNode;

namespace {

// The node opens the board's port, so the board must outlive it. The tests declare the board
// first, so the local handle to the node is released before the board goes.
std::shared_ptr<RTLSNode> started_node(const ScriptedBoard& board) {
  auto node = std::make_shared<RTLSNode>(board.port(), 460800, "BLE Device");
  node->start();
  return node;
}

}  // namespace

TEST(RtlsNode, IdentifiesTheBoardAndMeasuresTheRoundTrip) {
  ScriptedBoard board;
  auto node = started_node(board);
  ASSERT_TRUE(node->identifyEvent().wait_for(2s));
  EXPECT_EQ(node->identifier(), "66:55:44:33:22:11");
  // The map holds one entry for each known capability, false ones included, so its size is 20
  // however few flags the board reports.
  EXPECT_EQ(node->capabilities().size(), 20u);
  EXPECT_TRUE(node->has_capability("RTLS_CAP_CONNECTION"));
  EXPECT_TRUE(node->has_capability("RTLS_CAP_CENTRAL"));
  EXPECT_FALSE(node->has_capability("RTLS_CAP_PERIPHERAL"));
  EXPECT_EQ(node->devId(), "DeviceFamily_ID_KB2");
  EXPECT_EQ(node->revNum(), 1);
  // Zero is what rtt() gives without an identify answer, so a value above it shows that the round
  // trip was measured.
  EXPECT_GT(node->rtt(), 0.0);
  EXPECT_LT(node->rtt(), 0.5);
}

TEST(RtlsNode, DropsWhatComesBeforeTheIdentifyAnswer) {
  ScriptedBoard board;
  // The payload starts with 11 00, least significant byte first, so these early events have type
  // 17. The event sent later has type 18, which makes a leaked early one recognisable.
  tesk::Bytes early = tesk::TESKParser::build(2, 25, 144, tesk::Bytes{0x11, 0x00, 0xAA});
  board.set_before_identify({early, early});
  board.set_identify_delay(100ms);
  RTLSNode node(board.port(), 460800, "BLE Device");
  auto sub = NodeSubscriber::plain();
  // Subscribing before start() matters: a later subscriber could miss the early events merely by
  // arriving too late.
  node.add_subscriber(sub);
  node.start();
  ASSERT_TRUE(node.identifyEvent().wait_for(2s));
  EXPECT_FALSE(sub->pend(true, 300ms)) << "events before the identify answer reach nobody";
  board.send_nwp_event(18, {0x01, 0x02});
  auto got = sub->pend(true, 2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->item.payload->at("event_type"), 18);
}

TEST(RtlsNode, ASilentBoardDispatchesWithoutIdentifier) {
  ScriptedBoard board;
  board.set_answer_identify(false);
  rtls::RTLSManager manager({std::make_shared<RTLSNode>(board.port(), 460800, "BLE Device")});
  auto sub = manager.create_subscriber();
  manager.start();
  // What the board sends within the identify window reaches nobody, so it sends until an event
  // gets through: the window is over then.
  decltype(sub->pend(true, 2s)) got;
  // The deadline bounds the loop if no event gets through; the 200 ms pend in each round also
  // paces the sends.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    board.send_nwp_event(18, {0x01});
    got = sub->pend(true, 200ms);
  }
  ASSERT_TRUE(got);
  // An unset identify event doesn't mean an idle node: events are dispatched here with no
  // identifier and a round trip of zero.
  EXPECT_FALSE(manager.nodes()[0]->identifyEvent().is_set());
  EXPECT_FALSE((*got)->identifier.has_value());
  EXPECT_EQ(manager.nodes()[0]->rtt(), 0.0);
  EXPECT_TRUE(manager.nodes()[0]->capabilities().empty());
  EXPECT_NE((*got)->as_json().find("\"identifier\": null"), std::string::npos);
}

TEST(RtlsNode, ANonExistentPortEndsTheNodeWithItsFailure) {
#if defined(_WIN32)
  RTLSNode node("COM250", 460800, "BLE Device");
#else
  RTLSNode node("/dev/korvane-no-such-port", 460800, "BLE Device");
#endif
  auto t0 = std::chrono::steady_clock::now();
  node.start();
  // join() returns once the node's thread has ended, so the failure below is read after the thread
  // is done with it.
  node.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9s) << "the node waits out the port's 10 s";
  ASSERT_TRUE(node.exception());
#if defined(_WIN32)
  // The system's text of the cause differs by version and language; its code does not.
  EXPECT_EQ(node.exception_code().value(), 2 /* ERROR_FILE_NOT_FOUND */) << *node.exception();
  // An error number has a meaning only within its category, so the number and the category are
  // both checked.
  EXPECT_STREQ(node.exception_code().category().name(), "system");
  EXPECT_NE(node.exception()->find("open COM250"), std::string::npos) << *node.exception();
#else
  EXPECT_NE(node.exception()->find("No such file"), std::string::npos) << *node.exception();
#endif
  EXPECT_FALSE(node.identifyEvent().is_set());
  EXPECT_TRUE(node.stopped());
}

TEST(RtlsNode, ATransientSubscriberGetsOneMessageAndLeaves) {
  ScriptedBoard board;
  auto node = started_node(board);
  ASSERT_TRUE(node->identifyEvent().wait_for(2s));
  auto first = NodeSubscriber::plain(true);
  auto second = NodeSubscriber::plain();
  node->add_subscriber(first);
  node->add_subscriber(second);
  board.send_nwp_event(18, {0x01});
  ASSERT_TRUE(first->pend(true, 2s));
  ASSERT_TRUE(second->pend(true, 2s));
  EXPECT_EQ(node->subscriber_count(), 1u);
  // The lasting subscriber is asked first, which shows that the second event was dispatched; the
  // 200 ms of silence on the transient one then means that it has left.
  board.send_nwp_event(18, {0x02});
  EXPECT_TRUE(second->pend(true, 2s));
  EXPECT_FALSE(first->pend(true, 200ms));
}

TEST(RtlsNode, RecvTimesOutAndLeavesNoSubscriber) {
  ScriptedBoard board;
  auto node = started_node(board);
  ASSERT_TRUE(node->identifyEvent().wait_for(2s));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(node->recv(true, 100ms));
  // The bound leaves 10 ms of slack below the requested 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
  EXPECT_EQ(node->subscriber_count(), 0u);
  EXPECT_FALSE(node->recv(false));
  EXPECT_EQ(node->subscriber_count(), 0u);
}

TEST(RtlsNode, ASendReceiptPendsForTheAnswer) {
  ScriptedBoard board;
  auto node = started_node(board);
  ASSERT_TRUE(node->identifyEvent().wait_for(2s));
  auto receipt = node->rtls().heap_req();
  EXPECT_EQ(receipt.header, (tesk::TESKHeader{1, 25, 54}));
  // The board has received the identify request and the heap request by now, so the answer can't
  // overtake its question.
  ASSERT_TRUE(board.wait_received(2));
  std::thread answer([&] {
    std::this_thread::sleep_for(100ms);
    // The answer goes out with type 3 while the receipt's header has type 1, so the pairing can't
    // rest on equal headers.
    board.send_rtls("HeapRsp", {{"totalHeap", 1000}, {"freeHeap", 600}}, 3);
  });
  auto got = receipt.pend(true, 2s);
  // Joining comes before ASSERT_TRUE because a failed assertion returns from the test, and
  // destroying a joinable std::thread calls std::terminate.
  answer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->command_name, "RTLS_CMD_HEAP_SIZE");
  EXPECT_EQ(got->payload->at("freeHeap"), 600);
}

TEST(RtlsNode, SendLogsRequestsOnceTheNodeIsIdentified) {
  ble_device::wire::install_key_rule();
  codec_test::LogCapture capture;
  ScriptedBoard board;
  auto node = started_node(board);
  ASSERT_TRUE(node->identifyEvent().wait_for(2s));
  auto infos = [&] {
    std::vector<std::string> out;
    for (const auto& l : capture.lines())
      if (l.logger == "rtlsnode" && l.level == spdlog::level::info) out.push_back(l.text);
    return out;
  };
  EXPECT_TRUE(infos().empty()) << "the first identify request is not logged";
  node->rtls().identify();
  node->rtls().nwpAsyncCmdReq({3, 5, 2, tesk::ordered_json::array({16, 32})});
  node->rtls().nwpAsyncCmdReq({3, 2, 2, tesk::ordered_json::array({0xAB, 0xCD})});
  auto lines = infos();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "BLE Device: 66:55:44:33:22:11 <-- {\"type\": \"Command\", \"command\": \"RTLS_CMD_IDENTIFY\", \"payload\": null}");
  EXPECT_EQ(lines[1],
            "BLE Device: 66:55:44:33:22:11 <-- {\"type\": \"Command\", \"command\": \"NWP\", \"payload\": "
            "{\"appSpecifier\": 3, \"cmd\": 5, \"len\": 2, \"data\": [16, 32]}}");
  EXPECT_EQ(lines[2],
            "BLE Device: 66:55:44:33:22:11 <-- {\"type\": \"Command\", \"command\": \"NWP\", \"payload\": "
            "{\"appSpecifier\": 3, \"cmd\": 2, \"len\": 2, \"data\": \"**:**\"}}")
      << "a write-bond request is logged without its key bytes";
  // Four messages have gone out: the node's own identify request and the three sent here, so index
  // 3 is the masked one. Its bytes are 03, 02, the length 2 as 02 00, then the two key bytes:
  // masking changes the log text, not the frame.
  ASSERT_TRUE(board.wait_received(4));
  EXPECT_EQ(board.received()[3].data, (tesk::Bytes{3, 2, 2, 0, 0xAB, 0xCD})) << "the board still gets the keys";
}

TEST(RtlsNode, TheRoleInTheSendLogFollowsTheCapabilities) {
  struct Case {
    uint32_t caps;
    const char* role;
  };
  // The first case sets both 0x80 and 0x100, together 0x180, and expects the coordinator role to
  // win over the passive one.
  for (auto c : {Case{0x80 | 0x100, "COORDINATOR  "}, Case{0x100, "PASSIVE  "}, Case{0x40, "RESPONDER  "},
                 Case{0x200, "CONNECTION_MONITOR  "}}) {
    // A fresh capture in each round keeps a line from the previous role from satisfying this one.
    codec_test::LogCapture capture;
    ScriptedBoard board(korvane::test::BoardIdentity{.capabilities = c.caps});
    auto node = started_node(board);
    ASSERT_TRUE(node->identifyEvent().wait_for(2s));
    node->rtls().scan();
    bool found = false;
    for (const auto& l : capture.lines())
      if (l.logger == "rtlsnode" && l.text.rfind(std::string(c.role) + ": 66:55:44:33:22:11 <-- ", 0) == 0) found = true;
    EXPECT_TRUE(found) << c.role;
  }
}

TEST(RtlsNode, StopEndsTheNodeWithinHalfASecond) {
  ScriptedBoard board;
  auto node = started_node(board);
  ASSERT_TRUE(node->identifyEvent().wait_for(2s));
  auto t0 = std::chrono::steady_clock::now();
  node->stop();
  node->join();
  // The limit is the half second plus 200 ms of slack, taken after join() so that it covers the
  // thread's end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 700ms);
  EXPECT_FALSE(node->running());
}

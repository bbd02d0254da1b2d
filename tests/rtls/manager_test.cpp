// The node manager and its WebSocket over boards played on real pseudo-terminals (on Windows,
// socket:// ports).
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "rtls/rtls_manager.hpp"
#include "tests/rtls/stream_text.hpp"
#include "tests/support/scripted_board.hpp"
#include "tests/support/ws_test_client.hpp"

using namespace std::chrono_literals;
using korvane::test::ScriptedBoard;
using korvane::test::WsTestClient;
using rtls::RTLSManager;
using rtls::RTLSNode;
using tesk::ordered_json;

namespace {

using Ids = std::vector<korvane::test::BoardIdentity>;

// Boards come first because each node needs its board's port. The destructor stops and joins the
// manager before any member goes, so no node is left running on a board that is being destroyed.
// After that, members are destroyed in reverse order, the manager ahead of the boards.
struct Rig {
  explicit Rig(Ids ids, bool with_ws = true) {
    std::vector<std::shared_ptr<RTLSNode>> nodes;
    for (auto& id : ids) {
      boards.push_back(std::make_unique<ScriptedBoard>(id));
      nodes.push_back(std::make_shared<RTLSNode>(boards.back()->port(), 460800, "BLE Device"));
    }
    // Port 0 has the system pick a free port, which ws_port() then returns. An empty optional runs
    // the manager without a WebSocket, for tests that use only its subscribers or its
    // classification.
    manager = std::make_unique<RTLSManager>(nodes, with_ws ? std::optional<int>(0) : std::nullopt);
    manager->start();
    // Once this wait is over, each board has received its identify request. That request is
    // received()[0], so tests look for their own first request at index 1 and wait for a count of
    // 2.
    for (auto& n : manager->nodes()) EXPECT_TRUE(n->identifyEvent().wait_for(2s));
  }
  Rig() : Rig(Ids{korvane::test::BoardIdentity{}}) {}
  ~Rig() {
    manager->stop();
    manager->join();
  }
  int ws_port() { return manager->ws_port().value(); }
  ScriptedBoard& board(size_t i = 0) { return *boards[i]; }

  std::vector<std::unique_ptr<ScriptedBoard>> boards;
  std::unique_ptr<RTLSManager> manager;
};

using rtls_stream_text::is_node_message;

// Connections register on the server's loop; wait until the manager counts `n` subscribers.
void wait_subscribers(RTLSManager& m, size_t n) {
  // Gives up after 200 rounds of 10 ms, about 2 s. An event sent before the client is registered
  // might not reach it, so tests wait here before they make a board send.
  for (int i = 0; i < 200 && m.subscriber_count() != n; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(m.subscriber_count(), n);
}

const char* kScanRequest =
    R"({"identifier": "66:55:44:33:22:11", "message": {"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_SCAN", "payload": {}}})";

}  // namespace

TEST(RtlsManager, StreamsNodeMessagesWithTheNodePort) {
  Rig rig;
  WsTestClient client(rig.ws_port());
  ASSERT_NO_FATAL_FAILURE(wait_subscribers(*rig.manager, 1));
  // The three data bytes 01, 00 and 7F come out as "01:00:7F", and event type 18 as a decimal
  // number. The whole text is compared, so key order and spacing count too, down to the blank
  // before the last brace.
  rig.board().send_nwp_event(18, {0x01, 0x00, 0x7F});
  auto m = client.next_matching(is_node_message);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "{\"identifier\": \"66:55:44:33:22:11\", \"message\": {\"originator\": \"Nwp\", \"type\": \"AsyncReq\", "
                "\"subsystem\": \"RTLS\", \"command\": \"NWP\", \"payload\": {\"event_type\": 18, \"data\": \"01:00:7F\"}}, "
                "\"node_comport\": \"" + rig.board().port() + "\" }");
}

TEST(RtlsManager, TheIpv6LoopbackIsServedToo) {
  Rig rig;
  WsTestClient client(rig.ws_port(), "::1");
  ASSERT_NO_FATAL_FAILURE(wait_subscribers(*rig.manager, 1));
  rig.board().send_nwp_event(18, {0x01});
  EXPECT_TRUE(client.next_matching(is_node_message));
}

TEST(RtlsManager, ASecondClientKeepsStreamingWhenTheFirstLeaves) {
  Rig rig;
  auto first = std::make_unique<WsTestClient>(rig.ws_port());
  WsTestClient second(rig.ws_port());
  ASSERT_NO_FATAL_FAILURE(wait_subscribers(*rig.manager, 2));
  // Destroying the client ends its connection. Waiting for the count to fall to 1 makes sure the
  // event below is sent after the manager has dropped it, which is the state under test.
  first.reset();
  ASSERT_NO_FATAL_FAILURE(wait_subscribers(*rig.manager, 1));
  rig.board().send_nwp_event(18, {0x05});
  EXPECT_TRUE(second.next_matching(is_node_message));
  second.send(kScanRequest);
  // Two requests are expected, the identify request from the start and then this scan, which
  // travels as command 4. The remaining client can thus still send as well as receive.
  ASSERT_TRUE(rig.board().wait_received(2));
  EXPECT_EQ(rig.board().received()[1].command, 4);
}

TEST(RtlsManager, RoutesARequestAndStreamsTheAnswerBack) {
  Rig rig;
  WsTestClient client(rig.ws_port());
  ASSERT_NO_FATAL_FAILURE(wait_subscribers(*rig.manager, 1));
  // The clock starts just before the send, and the bound of 450 ms covers the whole way from the
  // client through the manager to the board.
  auto t0 = std::chrono::steady_clock::now();
  client.send(R"({"identifier": "66:55:44:33:22:11", "message": {"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_CONNECT", "payload": {"addrType": 0, "peerAddr": "66:55:44:33:22:11", "connInterval": 40}}})");
  ASSERT_TRUE(rig.board().wait_received(2));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 450ms) << "routed without waiting out a round";
  const auto req = rig.board().received()[1];
  EXPECT_EQ(req.command, 3);
  // The fields are packed in order: addrType 0 gives 00, the address goes lowest byte first as 11
  // to 66, and connInterval 40 is 0x28, sent as 28 00. That makes 1 + 6 + 2 = 9 bytes.
  EXPECT_EQ(req.data, (tesk::Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x28, 0x00}));
  rig.board().send_rtls("ConnectRsp", {{"status", 0}}, 3);
  auto m = client.next_matching(is_node_message);
  ASSERT_TRUE(m);
  // The status number 0 is streamed as its name, RTLS_SUCCESS. Only this part of the text is
  // compared.
  EXPECT_NE(m->find("\"command\": \"RTLS_CMD_CONNECT\", \"payload\": {\"status\": \"RTLS_SUCCESS\"}"), std::string::npos);
}

TEST(RtlsManager, ListsDevicesWithTheirSetCapabilities) {
  // Three bits are set, 0x2C00 together, and the answer must hold exactly three names. A name for
  // a bit that is not set would break the comparison of the whole text.
  Rig rig(Ids{{.capabilities = 0x400 | 0x800 | 0x2000}});
  WsTestClient client(rig.ws_port());
  ASSERT_NO_FATAL_FAILURE(wait_subscribers(*rig.manager, 1));
  client.send(R"({"control": {"req": "LIST_DEVICES"}})");
  // The board sends nothing by itself here, so the next message has to be the answer and needs no
  // matcher.
  auto m = client.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "{\"control\": {\"req\": \"LIST_DEVICES\", \"devices\": [{\"name\": \"BLE Device\", \"port\": \"" +
                    rig.board().port() +
                    "\", \"identifier\": \"66:55:44:33:22:11\", \"caps\": [\"RTLS_CAP_CENTRAL\", \"RTLS_CAP_PERIPHERAL\", "
                    "\"RTLS_CAP_CONNECTION\"]}]}}");
}

TEST(RtlsManager, ListsANodesSubsystemsInRegistryOrder) {
  Rig rig;
  WsTestClient client(rig.ws_port());
  ASSERT_NO_FATAL_FAILURE(wait_subscribers(*rig.manager, 1));
  client.send(R"({"control": {"req": "LIST_SUBSYSTEMS", "identifier": "66:55:44:33:22:11"}})");
  auto m = client.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rfind("{\"control\": {\"req\": \"LIST_SUBSYSTEMS\", \"subsystems\": [{\"name\": \"RTLS\", \"val\": 25, "
                     "\"requests\": [",
                     0),
            0u);
  // The start of the text is checked raw above for its exact form. The rest is parsed with an
  // ordered type, which keeps the keys in the order they were sent, so entries written out again
  // can be compared as text.
  auto j = ordered_json::parse(*m);
  const auto& s = j["control"]["subsystems"];
  ASSERT_EQ(s.size(), 2u);
  // The list named "requests" also holds what the board sends: its first entry is a SyncReq from
  // Ap and its last, index 59, a SyncRsp from Nwp. Checking the count and both ends catches a
  // missing entry or a changed order at either end.
  ASSERT_EQ(s[0]["requests"].size(), 60u);
  EXPECT_EQ(korvane::json_text(s[0]["requests"][0]),
            "{\"originator\": \"Ap\", \"cmd\": \"RTLS_CMD_ADD_DEVICE_ADV_LIST\", \"type\": \"SyncReq\"}");
  EXPECT_EQ(korvane::json_text(s[0]["requests"][59]),
            "{\"originator\": \"Nwp\", \"cmd\": \"RTLS_CMD_TERMINATE_SYNC\", \"type\": \"SyncRsp\"}");
  EXPECT_EQ(korvane::json_text(s[1]),
            "{\"name\": \"UTIL\", \"val\": 7, \"requests\": [{\"originator\": \"Nwp\", \"cmd\": \"UTIL_LORIM_HW_ASSERT\", "
            "\"type\": \"AsyncReq\"}]}");
}

TEST(RtlsManager, AnswersEveryBadTextWithAnErrorAndGoesOn) {
  struct Case {
    const char* sent;
    const char* answer;  // the exact text, or a prefix when it ends with '*'
  };
  // Each text has its own defect: broken JSON, an unknown node, type, subsystem or command, a
  // wrong shape, a missing payload, or a value that cannot be encoded, such as connHandle 70000,
  // which is above the 16-bit limit of 65535. Some errors are plain strings, others are objects
  // naming the module that refused the text.
  const Case cases[] = {
      {"hello", R"({"error": "Invalid JSON"})"},
      {R"({"control": {"req": "LIST_SUBSYSTEMS"}})", R"({"error": "Missing identifier"})"},
      {R"({"control": {"req": "LIST_SUBSYSTEMS", "identifier": "00:00:00:00:00:01"}})",
       R"({"error": "Could not find node with identifier"})"},
      {R"({"identifier": "00:00:00:00:00:01", "message": {"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_SCAN", "payload": {}}})",
       R"({"error": {"module": "rtls.rtlsmanager", "message": "Could not find node with identifier 00:00:00:00:00:01"}})"},
      {R"({"identifier": "66:55:44:33:22:11", "message": {"type": "Foo", "subsystem": "RTLS", "command": "RTLS_CMD_SCAN", "payload": {}}})",
       R"({"error": {"module": "tesk.teskparser", "message": "Could not find request type Foo in available types {[<TESKTypes.SyncReq: 1>, <TESKTypes.AsyncReq: 2>, <TESKTypes.SyncRsp: 3>]}"}})"},
      {R"({"identifier": "66:55:44:33:22:11", "message": {"type": "SyncReq", "subsystem": "MURA", "command": "RTLS_CMD_SCAN", "payload": {}}})",
       R"({"error": {"module": "rtls.rtlsmanager", "message": "Could not find subsystem MURA in initialized list RTLS,UTIL"}})"},
      {R"({"identifier": "66:55:44:33:22:11", "message": {"type": "SyncReq", "subsystem": "RTLS", "command": "NOPE", "payload": {}}})",
       R"({"error": {"module": "tesk.teskparser", "message": "Could not find command NOPE from available {['RTLS_CMD_ADD_DEVICE_ADV_LIST', *)"},
      {"[1, 2]", R"({"error": {"module": "rtls.rtlsmanager", *)"},
      {R"({"control": {"what": 1}})", R"({"error": {"module": "rtls.rtlsmanager", *)"},
      {R"({"identifier": "66:55:44:33:22:11"})", R"({"error": {"module": "rtls.rtlsmanager", *)"},
      {R"({"identifier": "66:55:44:33:22:11", "message": {"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_SCAN"}})",
       R"({"error": {"module": "rtls.rtlsmanager", *)"},
      {R"({"identifier": "66:55:44:33:22:11", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_IDENTIFY", "payload": {}}})",
       R"({"error": {"module": "rtls.rtlsmanager", *)"},
      {R"({"identifier": "66:55:44:33:22:11", "message": {"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_TERMINATE_LINK", "payload": {"connHandle": 70000}}})",
       R"({"error": {"module": "rtls.rtlsmanager", *)"},
      {R"({"identifier": "66:55:44:33:22:11", "message": {"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_TERMINATE_LINK", "payload": 5}})",
       R"({"error": {"module": "rtls.rtlsmanager", *)"},
  };
  // One rig and one client serve all cases, so the connection has to survive each bad text.
  // Answers are read with next(), so a surplus message would be taken for the answer to the
  // following case and fail there.
  Rig rig;
  WsTestClient client(rig.ws_port());
  ASSERT_NO_FATAL_FAILURE(wait_subscribers(*rig.manager, 1));
  for (const auto& c : cases) {
    client.send(c.sent);
    auto m = client.next();
    ASSERT_TRUE(m) << c.sent;
    std::string want = c.answer;
    // The star is only a marker and is cut off before the comparison, so the text must begin with
    // what stands before it.
    if (want.back() == '*') EXPECT_EQ(m->rfind(want.substr(0, want.size() - 1), 0), 0u) << c.sent << "\n got " << *m;
    else EXPECT_EQ(*m, want) << c.sent;
  }
  // The count is taken after all cases, so a refused request that had still been passed on to the
  // board would show up here as a second one.
  EXPECT_EQ(rig.board().received().size(), 1u) << "nothing but the identify request reached the board";
  // A valid request at the end shows that the same connection still gets proper answers after all
  // the errors.
  client.send(R"({"control": {"req": "LIST_DEVICES"}})");
  auto m = client.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rfind("{\"control\": {\"req\": \"LIST_DEVICES\"", 0), 0u);
}

// Each UI tab is a client of its own: an answer goes to the client that asked, never another.
TEST(RtlsManager, AnswersGoToTheClientThatAsked) {
  Rig rig;
  WsTestClient first(rig.ws_port());
  ASSERT_NO_FATAL_FAILURE(wait_subscribers(*rig.manager, 1));
  WsTestClient second(rig.ws_port());
  ASSERT_NO_FATAL_FAILURE(wait_subscribers(*rig.manager, 2));
  const std::pair<const char*, const char*> asks[] = {
      {"hello", R"({"error": "Invalid JSON"})"},
      {R"({"control": {"req": "LIST_SUBSYSTEMS"}})", R"({"error": "Missing identifier"})"},
      {R"({"control": {"req": "LIST_DEVICES"}})", R"({"control": {"req": "LIST_DEVICES")"},
  };
  // The client that connected last asks first, then the roles change. A manager that answered only
  // its oldest or only its newest client would fail in one of the two passes.
  for (auto* asker : {&second, &first}) {
    auto* other = asker == &second ? &first : &second;
    for (const auto& [text, answer] : asks) {
      SCOPED_TRACE(text);
      asker->send(text);
      auto m = asker->next();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->rfind(answer, 0), 0u) << *m;
      // No board event is sent in this test, so anything that arrives here is a stray answer. Each
      // of the six asks waits out the full 300 ms when all is well.
      EXPECT_FALSE(other->next(300ms)) << "the other client got an answer it did not ask for";
    }
  }
}

TEST(RtlsManager, ForwardsACoordinatorsConnectionParametersToPassives) {
  Rig rig(Ids{{.capabilities = 0x80, .identifier = "00:00:00:00:00:01"},
           {.capabilities = 0x100, .identifier = "00:00:00:00:00:02"},
           {.capabilities = 0x100, .identifier = "00:00:00:00:00:03"}},
          false);
  // The forwarding is switched on before the board reports any parameters. The rig has no
  // WebSocket, so the test follows the stream through a subscriber of its own.
  rig.manager->set_auto_params(true);
  auto sub = rig.manager->create_subscriber();
  ordered_json params{{"connHandle", 7},   {"accessAddress", 0x12345678}, {"connRole", 1},
                      {"connInterval", 40}, {"hopValue", 5},             {"mSCA", 50},
                      {"currChan", 3},     {"chanMap", {255, 255, 255, 255, 31}}, {"crcInit", 0xABCDEF},
                      {"peerAddr", "66:55:44:33:22:11"}};
  rig.board(0).send_rtls("ConnParamsRsp", params, 2);
  // Forwarding does not use up the report: subscribers still receive it as a normal record.
  auto got = sub->pend(true, 2s);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->prioritised()->item.command_name, "RTLS_CMD_CONN_PARAMS");
  // The passives are sent the same values in the SetConnInfoReq layout, without the peer address.
  // The expected bytes come from that layout's own encoder, and the fixed size of 22 guards
  // against an encoding that came out empty or short.
  ordered_json without_peer = params;
  without_peer.erase("peerAddr");
  auto expected = rtls::rtlsDefinition().find("SetConnInfoReq")->layout->encode(without_peer);
  ASSERT_EQ(expected.size(), 22u);
  // Boards 1 and 2 are the passives. Index 1 is the forwarded request, as index 0 is the identify
  // request.
  for (size_t i : {1, 2}) {
    ASSERT_TRUE(rig.board(i).wait_received(2)) << i;
    const auto req = rig.board(i).received()[1];
    EXPECT_EQ(req.command, 2);
    EXPECT_EQ(req.data, expected);
  }
  // This is checked after both passives got their request. The single entry is the coordinator's
  // own identify request.
  EXPECT_EQ(rig.board(0).received().size(), 1u) << "the coordinator gets nothing back";
}

TEST(RtlsManager, WaitIdentifiedReportsASilentNode) {
  ScriptedBoard board;
  // Set before the manager starts, so that the identify request sent at the start goes unanswered.
  board.set_answer_identify(false);
  RTLSManager manager({std::make_shared<RTLSNode>(board.port(), 460800, "BLE Device")});
  manager.start();
  // The pause shows that the wait counts from the call and not from the start. A half-second limit
  // counted from the start would have only about 300 ms left here and miss the lower bound of 450
  // ms.
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto [classified, pending] = manager.wait_identified();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 1s);
  // The silent node is handed back as pending and fills no role, so there is no agent.
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_FALSE(classified.agent);
  manager.stop();
  manager.join();
}

TEST(RtlsManager, ClassifiesNodesByCapability) {
  Rig rig(Ids{{.capabilities = 0x80, .identifier = "00:00:00:00:00:01"},
           {.capabilities = 0x100 | 0x200, .identifier = "00:00:00:00:00:02"},
           {.capabilities = 0x40, .identifier = "00:00:00:00:00:03"}},
          false);
  auto [c, pending] = rig.manager->wait_identified();
  EXPECT_TRUE(pending.empty());
  // One node can hold several roles: the first is both coordinator and agent. The second announces
  // two capability bits and is still listed just once among the passives.
  EXPECT_EQ(c.coordinator, rig.manager->nodes()[0]);
  ASSERT_EQ(c.passives.size(), 1u);
  EXPECT_EQ(c.passives[0], rig.manager->nodes()[1]);
  EXPECT_EQ(c.connection_monitors.size(), 1u);
  EXPECT_EQ(c.responders.size(), 1u);
  EXPECT_EQ(c.agent, rig.manager->nodes()[0]);
  EXPECT_EQ(rig.manager->find("00:00:00:00:00:03"), rig.manager->nodes()[2]);
}

TEST(RtlsManager, EndsEvenWhenItsWebSocketPortIsTaken) {
  boost::asio::io_context io;
  // Binding to port 0 takes a free port, and its number is then given to the manager. The acceptor
  // is declared before the manager and so holds the port until the manager is gone.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::acceptor taken6(io);
  ScriptedBoard board;
  RTLSManager manager({std::make_shared<RTLSNode>(board.port(), 460800, "BLE Device")}, taken.local_endpoint().port());
  manager.start();
  EXPECT_TRUE(manager.nodes()[0]->identifyEvent().wait_for(2s)) << "the nodes run without the WebSocket";
  // join() has to return although the WebSocket could not get its port. A hang here would be the
  // failure.
  manager.stop();
  manager.join();
}

TEST(RtlsManager, StopsBeforeItStarted) {
  ScriptedBoard board;
  RTLSManager manager({std::make_shared<RTLSNode>(board.port(), 460800, "BLE Device")}, 0);
  // Nothing is asserted: the test passes when stop() and join() return on a manager whose start()
  // was never called, and when it can then be destroyed.
  manager.stop();
  manager.join();
}

TEST(RtlsManager, RefusesTextsNestedTooDeep) {
  Rig rig;
  WsTestClient client(rig.ws_port());
  ASSERT_NO_FATAL_FAILURE(wait_subscribers(*rig.manager, 1));
  // The brackets balance, so this is valid JSON, 100000 levels deep, which could exhaust the stack
  // of a recursive parser. The refusal therefore comes as the manager's error object and not as
  // "Invalid JSON".
  client.send(std::string(100000, '[') + std::string(100000, ']'));
  auto m = client.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rfind(R"({"error": {"module": "rtls.rtlsmanager", )", 0), 0u);
}

// The stream's texts are rendered from the payload bytes. For every received definition, for an
// unknown command and for short payloads, they are the texts of the records that a subscriber
// taking records receives, whether the frames come in one burst or alone.
TEST(RtlsManager, StreamTextsAreTheTextsOfTheRecords) {
  Rig rig;
  WsTestClient client(rig.ws_port());
  ASSERT_NO_FATAL_FAILURE(wait_subscribers(*rig.manager, 1));
  // Created before the first frame is sent, so that the client and this subscriber see the same
  // messages from the first one on and can be compared one by one.
  auto records = rig.manager->create_subscriber();
  std::vector<tesk::Bytes> frames;
  for (const auto* def : {&rtls::rtlsDefinition(), &rtls::utilDefinition()}) {
    std::vector<std::pair<uint8_t, uint8_t>> headers;  // frame type, command
    // Only what Nwp originates is taken, as those are the frames a board sends.
    for (const auto& r : def->responses())
      if (r.originator == tesk::LorimOriginator::Nwp) headers.emplace_back(static_cast<uint8_t>(r.type), r.command);
    // Command 0xEE with frame type 2 (AsyncReq) stands for a command that the definition does not
    // know.
    headers.emplace_back(2, 0xEE);
    for (const auto& [type, command] : headers) {
      // Every header is sent with an empty payload and with 3, 12 and 40 bytes, so layouts meet
      // payloads of several lengths. The bytes run 1, 8, 15 and so on, wrapping past 255: index 36
      // gives 253 and index 37 gives 4. No value repeats within a payload, so a field read from
      // the wrong place shows.
      for (size_t len : {0, 3, 12, 40}) {
        tesk::Bytes data(len);
        for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
        frames.push_back(tesk::TESKParser::build(type, def->type(), command, data));
      }
    }
  }
  // Takes one text and one record per message and pairs them by order of arrival, so a message
  // lost on either side shifts all later pairs. The record is rendered into a fresh string each
  // time because append_stream_text adds to what is there.
  auto expect_same = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      auto text = client.next_matching(is_node_message);
      auto record = records->pend(true, 5s);
      ASSERT_TRUE(text && record) << "message " << i;
      std::string expected;
      rtls::append_stream_text(expected, **record, rig.board().port());
      ASSERT_EQ(*text, expected);
    }
  };
  // All frames go out in a single send, so the receiving side has to split them itself.
  tesk::Bytes burst;
  for (const auto& f : frames) burst.insert(burst.end(), f.begin(), f.end());
  rig.board().send(burst);
  expect_same(frames.size());
  // Every ninth frame is sent by itself, and its text is awaited before the next one goes out.
  // Frames come in groups of four lengths, so a step of nine moves on by one length each time:
  // index 0 has 0 bytes, 9 has 3, 18 has 12 and 27 has 40.
  for (size_t i = 0; i < frames.size(); i += 9) {
    rig.board().send(frames[i]);
    expect_same(1);
  }
}

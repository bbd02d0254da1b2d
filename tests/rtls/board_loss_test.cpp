// Boards that go away while they stream: simulated boards unplugged or ended with their simulator,
// seen through managers and their WebSocket streams as korvane's board stacks use them.
#include <gtest/gtest.h>

#include "rtls/rtls_manager.hpp"
#include "tests/rtls/stream_text.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sim_process.hpp"
#include "tests/support/ws_test_client.hpp"

using namespace std::chrono_literals;
using korvane::test::SimProcess;
using korvane::test::WsTestClient;
using rtls::RTLSManager;
using rtls::RTLSNode;
using tesk::ordered_json;

namespace {

const std::string kKeyId = "66:55:44:33:22:11";
const std::string kCarId = "66:55:44:33:22:12";

// Starts a manager with one node per port. Port 0 lets the system choose a free WebSocket port, so
// callers read the real one from ws_port(). It waits up to 5 s for each board to identify itself,
// because requests and error texts refer to a board by its identifier. The check is an EXPECT
// because gtest's ASSERT macros need a function that returns void.
std::unique_ptr<RTLSManager> manager_over(const std::vector<std::string>& ports) {
  std::vector<std::shared_ptr<RTLSNode>> nodes;
  for (const auto& p : ports) nodes.push_back(std::make_shared<RTLSNode>(p, 460800, "BLE Device"));
  auto m = std::make_unique<RTLSManager>(nodes, 0);
  m->start();
  for (auto& n : m->nodes()) EXPECT_TRUE(n->identifyEvent().wait_for(5s)) << n->port();
  return m;
}

// Polls for at most 5 s, 500 rounds of 10 ms. A failed ASSERT only leaves this function, so
// callers wrap the call in ASSERT_NO_FATAL_FAILURE to end the test as well.
void await_subscribers(RTLSManager& m, size_t n) {
  for (int i = 0; i < 500 && m.subscriber_count() != n; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(m.subscriber_count(), n);
}

using rtls_stream_text::is_node_message;
// Searching backwards from position 0 can match only at the start, so this is a prefix test. It
// stops before the value and so accepts an error given as a string or as an object.
bool is_error(const std::string& m) { return m.rfind("{\"error\"", 0) == 0; }
bool from(const std::string& m, const std::string& id) { return m.rfind("{\"identifier\": \"" + id + "\"", 0) == 0; }

std::string request_for(const std::string& id) {
  return R"({"identifier": ")" + id +
         R"(", "message": {"type": "SyncReq", "subsystem": "RTLS", "command": "RTLS_CMD_IDENTIFY", "payload": {}}})";
}

// How a board goes away: unplugged through its control socket, or its whole simulator ended.
struct LossCase {
  const char* name;
  std::function<void(SimProcess&)> lose;
};

const std::vector<LossCase> kLosses = {
    {"unplugged", [](SimProcess& sim) { ASSERT_EQ(sim.control("key", "unplug"), "ok"); }},
    {"simulator ended", [](SimProcess& sim) { sim.stop(); }},
};

}  // namespace

TEST(BoardLoss, StreamClientsGetTheCauseAndA1011Close) {
  for (const auto& loss : kLosses) {
    SCOPED_TRACE(loss.name);
    // Each case needs a fresh simulator, as the case before left its own unplugged or ended. Both
    // boards live in this one process, so ending it takes the car board away too.
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--boards", "key,car"});
    const std::string key_port = sim->pty("key");
    auto key = manager_over({key_port});
    auto car = manager_over({sim->pty("car")});
    WsTestClient key_client(key->ws_port().value());
    WsTestClient car_client(car->ws_port().value());
    ASSERT_NO_FATAL_FAILURE(await_subscribers(*key, 1));
    ASSERT_NO_FATAL_FAILURE(await_subscribers(*car, 1));
    ASSERT_EQ(sim->control("key", "flood start cm_report 500").rfind("ok", 0), 0u);
    // The car board is checked for going on only when the key board alone is unplugged, so only
    // then does it need to stream.
    if (std::string(loss.name) == "unplugged") {
      ASSERT_EQ(sim->control("car", "flood start cm_report 500").rfind("ok", 0), 0u);
    }
    ASSERT_TRUE(key_client.next_matching(is_node_message, 5s));

    loss.lose(*sim);
    // Node messages sent before the loss may still be queued ahead of the error, and the matcher
    // skips them.
    auto error = key_client.next_matching(is_error, 10s);
    ASSERT_TRUE(error) << "the stream client is told";
    const auto doc = ordered_json::parse(*error);
    ASSERT_TRUE(doc["error"].is_string()) << *error;
    const std::string text = doc["error"];
    EXPECT_NE(text.find(key_port), std::string::npos) << text;
    EXPECT_NE(text.find(kKeyId), std::string::npos) << text;
    EXPECT_NE(text.find("is gone: "), std::string::npos) << text;
    // 1011 is the WebSocket status for a server that met an unexpected condition. The client thus
    // sees a failure and not a normal end.
    EXPECT_EQ(key_client.wait_closed(5s), 1011);
    EXPECT_TRUE(key->nodes().front()->port_failed());
    // The node marks itself stopped on its own thread, which may come just after the close.
    EXPECT_TRUE(korvane::test::eventually([&] { return key->nodes().front()->stopped(); }, 5s)) << "the lost board's node ends";

    // A client that comes later is told at once and closed the same way.
    WsTestClient late(key->ws_port().value());
    // The late client connects after the loss was reported, so the cause has to outlast that
    // report. The text must equal the one the first client got.
    auto late_error = late.next_matching(is_error, 5s);
    ASSERT_TRUE(late_error);
    EXPECT_EQ(ordered_json::parse(*late_error)["error"], text);
    EXPECT_EQ(late.wait_closed(5s), 1011);

    if (std::string(loss.name) == "unplugged") {
      // The other board goes on streaming.
      ASSERT_TRUE(car_client.next_matching(is_node_message, 2s));
      auto after = car_client.next_matching(is_node_message, 5s);
      EXPECT_TRUE(after && from(*after, kCarId));
      EXPECT_FALSE(car->nodes().front()->port_failed());
    }
    key->stop();
    key->join();
    car->stop();
    car->join();
  }
}

TEST(BoardLoss, AManagerOverSeveralBoardsDropsOnlyTheLostOne) {
  SimProcess sim({"--boards", "key,car"});
  const std::string key_port = sim.pty("key");
  auto manager = manager_over({key_port, sim.pty("car")});
  WsTestClient client(manager->ws_port().value());
  ASSERT_NO_FATAL_FAILURE(await_subscribers(*manager, 1));
  ASSERT_EQ(sim.control("car", "flood start cm_report 200").rfind("ok", 0), 0u);

  ASSERT_EQ(sim.control("key", "unplug"), "ok");
  auto error = client.next_matching(is_error, 10s);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find(key_port), std::string::npos) << *error;
  // With two boards under one manager, losing one must not end the stream. No close within 300 ms
  // counts as staying open.
  EXPECT_FALSE(client.wait_closed(300ms)) << "the stream stays open while a board is left";

  // LIST_DEVICES leaves the lost board out.
  client.send(R"({"control": {"req": "LIST_DEVICES"}})");
  auto list = client.next_matching([](const std::string& m) { return m.rfind("{\"control\"", 0) == 0; }, 5s);
  ASSERT_TRUE(list);
  const auto devices = ordered_json::parse(*list)["control"]["devices"];
  ASSERT_EQ(devices.size(), 1u) << *list;
  EXPECT_EQ(devices[0]["identifier"], kCarId);

  // A request to it is answered with an error naming it; one to the other board is routed.
  client.send(request_for(kKeyId));
  auto refused = client.next_matching(is_error, 5s);
  ASSERT_TRUE(refused);
  // This error is an object with a module and a message, while the notice of a lost board in the
  // test above is a plain string.
  const auto refusal = ordered_json::parse(*refused)["error"];
  EXPECT_EQ(refusal["module"], "rtls.rtlsmanager");
  EXPECT_NE(refusal["message"].get<std::string>().find(kKeyId), std::string::npos) << *refused;
  EXPECT_NE(refusal["message"].get<std::string>().find(key_port), std::string::npos) << *refused;

  client.send(request_for(kCarId));
  // The car board is still flooding, and its reports carry the same identifier as the answer. Only
  // the command name tells them apart.
  auto answer = client.next_matching(
      [](const std::string& m) { return from(m, kCarId) && m.find("RTLS_CMD_IDENTIFY") != std::string::npos; }, 5s);
  EXPECT_TRUE(answer) << "the board left keeps answering";
  manager->stop();
  manager->join();
}

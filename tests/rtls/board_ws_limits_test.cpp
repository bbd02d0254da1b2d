// The board WebSocket under clients that misbehave: a request that makes the HTTP reader fail, a
// client that never reads while its board streams, and a flood of large texts. Each time the
// server goes on serving a normal client and memory stays bounded.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/logging.hpp"
#include "rtls/rtls_manager.hpp"
#include "tests/support/raw_peer.hpp"
#include "tests/support/scripted_board.hpp"
#include "tests/support/ws_test_client.hpp"

using namespace std::chrono_literals;
using korvane::test::ScriptedBoard;
using korvane::test::WsTestClient;
using rtls::RTLSManager;
using rtls::RTLSNode;

namespace {

struct LimitsRig {
  LimitsRig() {
    nodes.push_back(std::make_shared<RTLSNode>(board.port(), 460800, "BLE Device"));
    manager = std::make_unique<RTLSManager>(nodes, std::optional<int>(0));
    manager->start();
    EXPECT_TRUE(nodes[0]->identifyEvent().wait_for(3s));
  }
  ~LimitsRig() {
    manager->stop();
    manager->join();
  }
  int port() { return manager->ws_port().value(); }
  bool wait_subscribers(size_t n, std::chrono::seconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (manager->subscriber_count() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // A normal client still connects and gets its answer, among what the board still streams.
  void expect_serving() {
    WsTestClient client(port());
    client.send(R"({"control": {"req": "LIST_DEVICES"}})");
    auto m = client.next_matching([](const std::string& t) { return t.rfind(R"({"control": {"req": "LIST_DEVICES")", 0) == 0; }, 10s);
    EXPECT_TRUE(m) << "no answer to LIST_DEVICES";
  }

  ScriptedBoard board;
  std::vector<std::shared_ptr<RTLSNode>> nodes;
  std::unique_ptr<RTLSManager> manager;
};

namespace beast = boost::beast;
namespace net = boost::asio;

// A WebSocket client on Beast's synchronous API that the test drives by hand.
struct RawWs {
  net::io_context io;
  beast::websocket::stream<net::ip::tcp::socket> ws{io};
  explicit RawWs(int port, int receive_buffer = 0) {
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    if (receive_buffer > 0) ws.next_layer().set_option(net::socket_base::receive_buffer_size(receive_buffer));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  }
};

}  // namespace

TEST(BoardWebSocketLimits, AnOversizedTrailerIsRefusedAndTheServerGoesOn) {
  LimitsRig rig;
  WsTestClient streaming(rig.port());
  ASSERT_TRUE(rig.wait_subscribers(1));
  for (int i = 0; i < 3; ++i) {
    std::string answer = korvane::test::raw_exchange(rig.port(), korvane::test::oversized_trailer_request());
    EXPECT_EQ(korvane::test::status_of(answer), 431) << answer.substr(0, 80);
  }
  rig.board.send_nwp_event(0x0001, {1, 2, 3});
  auto m = streaming.next(10s);
  ASSERT_TRUE(m) << "the open connection no longer streams";
  ASSERT_NO_FATAL_FAILURE(rig.expect_serving());
}

TEST(BoardWebSocketLimits, AClientThatDoesNotReadIsClosedAndMemoryStaysBounded) {
  LimitsRig rig;
  RawWs idle(rig.port(), 4096);
  ASSERT_TRUE(rig.wait_subscribers(1));
  const long before = korvane::test::rss_kib(korvane::test::own_pid());
  // About 60 MB of node messages while the client reads nothing.
  const std::vector<uint8_t> data(200, 0x5A);
  for (int i = 0; i < 60000 && rig.manager->subscriber_count() > 0; ++i) rig.board.send_nwp_event(0x0001, data);
  EXPECT_TRUE(rig.wait_subscribers(0)) << "the client that reads nothing was not closed";
  const long after = korvane::test::rss_kib(korvane::test::own_pid());
  EXPECT_LT(after - before, korvane::test::rss_growth_bound_kib(150 * 1024)) << "RSS grew from " << before << " KiB to " << after << " KiB";
  ASSERT_NO_FATAL_FAILURE(rig.expect_serving());
}

// A client that stops reading until it is closed, then reads again, finds the close frame, 1008,
// right behind the message it was receiving, not a bare end of the connection.
TEST(BoardWebSocketLimits, AClientClosedForFallingBehindReadsThroughToTheCloseFrame) {
  LimitsRig rig;
  RawWs behind(rig.port());
  ASSERT_TRUE(rig.wait_subscribers(1));
  const std::vector<uint8_t> data(200, 0x5A);
  for (int i = 0; i < 200000 && rig.manager->subscriber_count() > 0; ++i) rig.board.send_nwp_event(0x0001, data);
  ASSERT_TRUE(rig.wait_subscribers(0)) << "the client that reads nothing was not closed";
  beast::flat_buffer buffer;
  beast::error_code ec;
  size_t messages = 0;
  for (; !ec; ++messages) {
    behind.ws.read(buffer, ec);
    if (!ec) {
      ASSERT_GT(buffer.size(), 0u);
      EXPECT_EQ(static_cast<const char*>(buffer.data().data())[0], '{') << "a whole message";
    }
    buffer.clear();
  }
  ASSERT_EQ(ec, beast::websocket::error::closed) << ec.message() << " after " << messages << " messages";
  EXPECT_EQ(behind.ws.reason().code, 1008);
  EXPECT_GT(messages, 100u);
  ASSERT_NO_FATAL_FAILURE(rig.expect_serving());
}

// Stopping the manager, as closing its board does, tells every client that the stream ends:
// a close frame with 1001 (going away), each client's answer awaited, then the TCP close.
TEST(BoardWebSocketLimits, StoppingTheStreamClosesEveryClientWithGoingAway) {
  LimitsRig rig;
  WsTestClient ours(rig.port());
  RawWs beast_client(rig.port());
  ASSERT_TRUE(rig.wait_subscribers(2));
  // Beast's client reads as a browser does, all along, and so answers the close at once.
  auto beast_end = std::async(std::launch::async, [&] {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec) {
      beast_client.ws.read(buffer, ec);
      buffer.clear();
    }
    return ec == beast::websocket::error::closed ? int(beast_client.ws.reason().code) : -1;
  });
  rig.manager->stop();
  EXPECT_EQ(ours.wait_closed(5s), 1001);
  ASSERT_EQ(beast_end.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(beast_end.get(), 1001);
}

// A client that upgrades and then neither reads nor answers does not hold up the stop for long.
TEST(BoardWebSocketLimits, AClientThatNeverAnswersDoesNotHoldUpTheStop) {
  LimitsRig rig;
  RawWs silent(rig.port(), 4096);
  ASSERT_TRUE(rig.wait_subscribers(1));
  const auto start = std::chrono::steady_clock::now();
  rig.manager->stop();
  rig.manager->join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(BoardWebSocketLimits, AFloodOfLargeTextsIsHeldBackAndMemoryStaysBounded) {
  LimitsRig rig;
  const long before = korvane::test::rss_kib(korvane::test::own_pid());
  {
    RawWs flood(rig.port());
    ASSERT_TRUE(rig.wait_subscribers(1));
    flood.ws.text(true);
    const std::string text = "[" + std::string(1000000 - 2, ' ') + "]";
    beast::error_code ec;
    // Under a sanitizer each text takes up to a second to mask, send and parse; a tenth of the
    // flood still fills every queue on the way.
    const int texts = korvane::test::kUnderAddressSanitizer || korvane::test::kUnderThreadSanitizer ? 40 : 400;
    for (int i = 0; i < texts && !ec; ++i) flood.ws.write(net::buffer(text), ec);
    const long during = korvane::test::rss_kib(korvane::test::own_pid());
    EXPECT_LT(during - before, korvane::test::rss_growth_bound_kib(150 * 1024)) << "RSS grew from " << before << " KiB to " << during << " KiB";
    // A text above the received-message cap closes that client with 1009.
    EXPECT_FALSE(ec) << ec.message();
    const std::string too_big(2 * 1024 * 1024, 'x');
    beast::error_code write_ec;
    flood.ws.write(net::buffer(too_big), write_ec);  // the server may end the connection mid-way
    beast::flat_buffer buffer;
    for (int i = 0; i < 1000 && !ec; ++i) {
      flood.ws.read(buffer, ec);
      buffer.clear();
    }
    EXPECT_TRUE(ec) << "the connection outlived a text above the cap";
    if (ec == beast::websocket::error::closed) {
      EXPECT_EQ(flood.ws.reason().code, 1009);
    }
  }
  ASSERT_NO_FATAL_FAILURE(rig.expect_serving());
}

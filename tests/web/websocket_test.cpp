// The WebSocket server and client of the web layer, against each other and against Beast peers.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "tests/web/peers.hpp"
#include "web/websocket.hpp"
#include "web/ws_frames.hpp"

namespace korvane::web {
namespace {

using namespace std::chrono_literals;

// A server on its own loop thread, listening on a free port; `on_open` runs on the loop.
struct LoopServer {
  LoopThread thread;
  std::unique_ptr<WsServer> server;
  int port = 0;

  explicit LoopServer(std::function<void(WsConnectionPtr)> on_open) {
    std::promise<int> bound;
    thread.loop().post([&] {
      server = std::make_unique<WsServer>(thread.loop(), OriginPolicy("127.0.0.1", {}), std::move(on_open));
      server->listen("127.0.0.1", 0);
      bound.set_value(server->port());
    });
    port = bound.get_future().get();
  }
  ~LoopServer() {
    std::promise<void> closed;
    thread.loop().post([&] {
      server->close();
      server.reset();
      closed.set_value();
    });
    closed.get_future().wait();
  }
};

// An echo server: every message goes back with the same kind.
struct EchoServer {
  int close_after = -1;  // close with 4000 after this many messages
  LoopServer loop{[this](WsConnectionPtr c) {
    auto count = std::make_shared<int>(0);
    std::weak_ptr<WsConnection> weak = c;
    c->start({[weak, count, this](std::span<const WsMessage> messages) {
                auto conn = weak.lock();
                if (!conn) return;
                for (const auto& m : messages) {
                  conn->send(m.data, m.binary);
                  if (++*count == close_after) conn->close(4000, "enough");
                }
              },
              [](const WsClose&) {}});
  }};
  int port = loop.port;
};

struct Client {
  LoopThread thread;
  WsConnectionPtr conn;
  FifoQueue<test::WsFrame> frames;
  std::promise<WsClose> closed;
  std::string error;

  explicit Client(int port) {
    std::promise<void> ready;
    ws_connect(thread.loop(), "127.0.0.1", port, "/", [&](WsConnectionPtr c, const std::string& err) {
      error = err;
      conn = c;
      if (c)
        c->start({[this](std::span<const WsMessage> messages) {
                    for (const auto& m : messages) frames.push({std::string(m.data), m.binary});
                  },
                  [this](const WsClose& w) { closed.set_value(w); }});
      ready.set_value();
    });
    ready.get_future().wait();
  }
  ~Client() {
    if (conn) conn->abort();
    thread.stop();
  }
};

TEST(WebSocket, MessagesKeepOrderAndKindAcrossThreads) {
  EchoServer echo;
  Client client(echo.port);
  ASSERT_TRUE(client.conn) << client.error;
  // Sent from this thread, not the loop's.
  for (int i = 0; i < 2000; ++i) client.conn->send("m" + std::to_string(i), i % 7 == 0);
  for (int i = 0; i < 2000; ++i) {
    auto f = client.frames.pop_for(5s);
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->data, "m" + std::to_string(i));
    EXPECT_EQ(f->binary, i % 7 == 0);
  }
}

TEST(WebSocket, CloseCodeAndReasonReachThePeer) {
  EchoServer echo;
  echo.close_after = 2;
  Client client(echo.port);
  ASSERT_TRUE(client.conn);
  client.conn->send("a");
  client.conn->send("b");
  client.conn->send("c");  // may or may not be echoed: the close races it
  auto closed = client.closed.get_future();
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  auto c = closed.get();
  EXPECT_EQ(c.code, 4000);
  EXPECT_EQ(c.reason, "enough");
  EXPECT_TRUE(c.clean);
  EXPECT_EQ(client.frames.pop_for(1s)->data, "a");
  EXPECT_EQ(client.frames.pop_for(1s)->data, "b");
}

TEST(WebSocket, ConnectFailureIsReportedOnce) {
  int port;
  {
    EchoServer gone;
    port = gone.port;
  }
  Client client(port);
  EXPECT_FALSE(client.conn);
  EXPECT_NE(client.error.find("ws://127.0.0.1:" + std::to_string(port)), std::string::npos) << client.error;
}

TEST(WebSocket, UpgradesUnderTheOriginPolicy) {
  EchoServer echo;
  EXPECT_EQ(test::raw_upgrade(echo.port, {}).status, 101);
  EXPECT_EQ(test::raw_upgrade(echo.port, {{"Origin", "http://localhost:7777"}}).status, 101);
  auto refused = test::raw_upgrade(echo.port, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"success": false, "message": "Request refused: origin 'http://evil.example' is not allowed"})");
  EXPECT_EQ(test::raw_upgrade(echo.port, {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(test::raw_upgrade(echo.port, {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_EQ(test::http_request(echo.port, "GET", "/").status, 426);
}

TEST(WebSocket, BeastPeerAgainstOurServer) {
  EchoServer echo;
  test::UiClient peer(echo.port);
  peer.send("ping");
  auto f = peer.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "ping");
  peer.close(1000);
  EXPECT_EQ(peer.wait_closed(), 1000);
}

}  // namespace
}  // namespace korvane::web

namespace korvane::web {
namespace {

// A server that keeps the connection it accepted, for writing to it from the test's thread.
struct HoldingServer {
  std::promise<WsConnectionPtr> accepted;
  LoopServer loop{[this](WsConnectionPtr c) {
    c->start({[](std::span<const WsMessage>) {}, [](const WsClose&) {}});
    accepted.set_value(c);
  }};
  int port = loop.port;
};

TEST(WebSocket, TextsWrittenFromAnyThreadArriveWholeAndInOrder) {
  HoldingServer holder;
  test::UiClient peer(holder.port);  // Beast's own client checks every frame we write
  auto conn = holder.accepted.get_future().get();
  // Every length form of a frame, then a burst large enough to find the socket busy.
  std::vector<std::string> texts;
  for (size_t n : {0, 1, 125, 126, 127, 65535, 65536, 300000}) texts.push_back(std::string(n, 'x'));
  for (int i = 0; i < 5000; ++i) texts.push_back("t" + std::to_string(i) + std::string(200, 'y'));
  std::thread writer([&] {
    for (const auto& t : texts) conn->send(t);
  });
  for (size_t i = 0; i < texts.size(); ++i) {
    auto f = peer.next();
    ASSERT_TRUE(f) << i;
    ASSERT_EQ(f->data.size(), texts[i].size()) << i;
    ASSERT_EQ(f->data, texts[i]) << i;
  }
  writer.join();
  // Binary messages among the texts keep their kind and their place.
  for (int i = 0; i < 200; ++i) {
    conn->send("s" + std::to_string(i), true);
    conn->send("d" + std::to_string(i));
  }
  for (int i = 0; i < 200; ++i) {
    auto s = peer.next();
    auto d = peer.next();
    ASSERT_TRUE(s && d) << i;
    EXPECT_EQ(s->data, "s" + std::to_string(i));
    EXPECT_TRUE(s->binary);
    EXPECT_EQ(d->data, "d" + std::to_string(i));
    EXPECT_FALSE(d->binary);
  }
  conn->close(1000, "done");
  EXPECT_EQ(peer.wait_closed(), 1000);
}

// Bursts framed once by the caller arrive as the texts they hold, in order, also when they
// have to wait behind messages given to `send`.
TEST(WebSocket, PreFramedTextBurstsArriveAsTheirTexts) {
  HoldingServer holder;
  test::UiClient peer(holder.port);
  auto conn = holder.accepted.get_future().get();
  std::vector<std::string> texts;
  for (size_t n : {0, 1, 125, 126, 127, 65535, 65536, 300000}) texts.push_back(std::string(n, 'x'));
  for (int i = 0; i < 300; ++i) texts.push_back("t" + std::to_string(i));
  for (size_t i = 0; i < texts.size(); i += 3) {
    std::string burst;
    for (size_t k = i; k < std::min(i + 3, texts.size()); ++k) append_frame(burst, WsOpcode::text, texts[k]);
    if (i % 2) conn->send("s" + std::to_string(i));
    conn->send_text_frames(burst);
  }
  for (size_t i = 0; i < texts.size(); i += 3) {
    if (i % 2) {
      auto s = peer.next();
      ASSERT_TRUE(s) << i;
      ASSERT_EQ(s->data, "s" + std::to_string(i));
    }
    for (size_t k = i; k < std::min(i + 3, texts.size()); ++k) {
      auto f = peer.next();
      ASSERT_TRUE(f) << k;
      ASSERT_EQ(f->data, texts[k]) << k;
    }
  }
  conn->close(1000, "done");
  EXPECT_EQ(peer.wait_closed(), 1000);
}

TEST(WebSocket, AClientSideConnectionSendsTextsThroughItsLoop) {
  EchoServer echo;
  Client client(echo.port);
  ASSERT_TRUE(client.conn) << client.error;
  for (int i = 0; i < 100; ++i) client.conn->send("c" + std::to_string(i));
  for (int i = 0; i < 100; ++i) {
    auto f = client.frames.pop_for(5s);
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->data, "c" + std::to_string(i));
  }
}

}  // namespace
}  // namespace korvane::web

namespace korvane::web {
namespace {

// A client that completes its upgrade and then reads nothing, so what the server writes piles up.
struct IdleClient {
  test::net::io_context io;
  test::websocket::stream<test::tcp::socket> ws{io};
  explicit IdleClient(int port) {
    ws.next_layer().open(test::tcp::v4());
    ws.next_layer().set_option(test::net::socket_base::receive_buffer_size(4096));
    ws.next_layer().connect({test::net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  }
};

// Runs `fn` on the loop's thread and waits until it has run.
void on_loop(EventLoop& loop, std::function<void()> fn) {
  std::promise<void> ran;
  loop.post([&] {
    fn();
    ran.set_value();
  });
  ran.get_future().wait();
}

// A connection whose reading is paused, with a write in flight that its client never takes,
// aborted on its loop and let go there: the write still pending must not outlive the connection.
TEST(WebSocket, AConnectionLetGoWhileAWriteIsInFlightEndsSafely) {
  std::promise<WsConnectionPtr> accepted;
  LoopServer server([&](WsConnectionPtr c) {
    c->start({[](std::span<const WsMessage>) {}, [](const WsClose&) {}});
    c->pause_reading();
    accepted.set_value(c);
  });
  IdleClient idle(server.port);
  auto conn = accepted.get_future().get();
  // Far more than the socket buffers hold, from a thread other than the loop's.
  std::thread writer([&] {
    const std::string text(64 * 1024, 't');
    for (int i = 0; i < 256; ++i) conn->send(text);
  });
  writer.join();
  on_loop(server.thread.loop(), [] {});  // the loop has started writing what the socket did not take
  on_loop(server.thread.loop(), [&] {
    conn->abort();
    conn.reset();
  });
  on_loop(server.thread.loop(), [] {});  // whatever the abort left pending has completed
  EXPECT_FALSE(conn);
}

}  // namespace
}  // namespace korvane::web

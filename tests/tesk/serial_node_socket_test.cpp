// The serial node on socket:// and rfc2217:// ports, with the far end served from the test's own
// threads over loopback TCP: no pseudo-terminal or simulator, so these run on every system.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "rtls/rtls_subsystem.hpp"
#include "tesk/serial_node.hpp"
#include "tests/tesk/serial_frames.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tesk::Bytes;
using tesk::MessageQueue;
using tesk::SerialNode;
using tesk::TESKMessage;
using tesk::TESKTypes;

using namespace serial_frames;

// A board behind a socket:// port: listens on loopback, takes the node's connection, and
// collects what the node sends on a reader thread of its own.
class SocketBoard {
 public:
  SocketBoard()
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), socket_(io_), port_(acceptor_.local_endpoint().port()) {}
  ~SocketBoard() { close(); }
  SocketBoard(const SocketBoard&) = delete;
  SocketBoard& operator=(const SocketBoard&) = delete;

  std::string port(std::string_view scheme = "socket://") const {
    return std::string(scheme) + "127.0.0.1:" + std::to_string(port_);
  }

  // The node's connect has completed through the listen queue; this takes it.
  void accept() {
    acceptor_.accept(socket_);
    reader_ = std::thread([this] { read_all(); });
  }

  void write(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // What the node has sent once `count` bytes have come, the stream has ended or `timeout` passed.
  Bytes read(size_t count, std::chrono::milliseconds timeout = 2s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return received_.size() >= count || ended_; });
    return received_;
  }
  // Whether the node closed its end within `timeout`.
  bool ended_within(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }

  void close() {
    boost::system::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
    if (reader_.joinable()) reader_.join();
    socket_.close(ec);
    acceptor_.close(ec);
  }

 private:
  void read_all() {
    uint8_t buf[1024];
    for (;;) {
      boost::system::error_code ec;
      const size_t n = socket_.read_some(asio::buffer(buf), ec);
      {
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), buf, buf + n);
        ended_ = ec.failed();
      }
      cv_.notify_all();
      if (ec) return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_;
  const unsigned short port_;  // kept after the close, to name the port in failures
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Bytes received_;
  bool ended_ = false;
};

class SerialNodeSocket : public ::testing::Test {
 protected:
  SerialNode& make_node(std::string port) {
    node_ = std::make_unique<SerialNode>(std::move(port), SerialNode::kDefaultSpeed, inQ_, outQ_,
                                         rtls::nodeSubsystemMap(), "test-node");
    return *node_;
  }
  SerialNode& start_node() {
    auto& node = make_node(board_.port());
    node.start();
    board_.accept();
    EXPECT_TRUE(node.wait_started(2s));
    return node;
  }
  std::vector<tesk::QMessage> take_in(size_t count) {
    std::vector<tesk::QMessage> out;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (out.size() < count) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) break;
      if (auto item = inQ_->pop_for(std::chrono::duration_cast<std::chrono::milliseconds>(left))) out.push_back(std::move(*item));
    }
    return out;
  }

  SocketBoard board_;
  std::shared_ptr<MessageQueue> inQ_ = std::make_shared<MessageQueue>();
  std::shared_ptr<MessageQueue> outQ_ = std::make_shared<MessageQueue>();
  std::unique_ptr<SerialNode> node_;
};

TEST_F(SerialNodeSocket, FramesGoOutWholeAndFramesOfOneReadComeInTogether) {
  start_node();
  const auto* identify = rtls::rtlsDefinition().find("IdentifyReq");
  ASSERT_NE(identify, nullptr);
  auto request = identify->build({});
  outQ_->push(request.priority, std::move(request.item));
  EXPECT_EQ(board_.read(kIdentifyFrame.size()), kIdentifyFrame);
  outQ_->push(2, message(TESKTypes::AsyncReq, 25, 0x90, {0x01, 0x02, 0xAA}));
  Bytes both = kIdentifyFrame;
  both.insert(both.end(), kNwpFrame.begin(), kNwpFrame.end());
  EXPECT_EQ(board_.read(both.size()), both);

  Bytes three = kNwpFrame;
  three.insert(three.end(), kUtilFrame.begin(), kUtilFrame.end());
  three.insert(three.end(), kNwpFrame.begin(), kNwpFrame.end());
  board_.write(three);
  const auto got = take_in(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].item.command_name, "NWP");
  EXPECT_EQ(got[0].item.data, (Bytes{0x01, 0x02, 0xAA}));
  EXPECT_EQ(got[1].item.subsystem_name, "UTIL");
  EXPECT_EQ(got[2].item.command_name, "NWP");
}

TEST_F(SerialNodeSocket, BoardHangUpIsStoredAndEndsTheLink) {
  auto& node = start_node();
  board_.close();
  node.join();
  EXPECT_TRUE(node.stopped());
  ASSERT_TRUE(node.exception());
  EXPECT_NE(node.exception()->find(board_.port()), std::string::npos) << *node.exception();
}

TEST_F(SerialNodeSocket, StopClosesTheConnection) {
  auto& node = start_node();
  node.stop();
  node.join();
  EXPECT_FALSE(node.exception());
  EXPECT_TRUE(board_.ended_within(2s));
}

TEST_F(SerialNodeSocket, NothingListeningIsAFailureNamingThePort) {
  const std::string port = board_.port();
  board_.close();
  auto& node = make_node(port);
  node.start();
  EXPECT_FALSE(node.wait_started(2s));
  node.join();
  ASSERT_TRUE(node.exception());
  EXPECT_NE(node.exception()->find(port), std::string::npos) << *node.exception();
}

// An rfc2217:// server that takes the connection but never completes the Telnet negotiation: the
// open fails with the reason, within the negotiation's bound.
struct BrokenServer {
  const char* name;
  bool hang_up;  // closes the connection at once instead of staying silent
  const char* reason;
};

class SerialNodeRfc2217Refusal : public ::testing::TestWithParam<BrokenServer> {};

TEST_P(SerialNodeRfc2217Refusal, OpenFailsWithTheReason) {
  const auto& server = GetParam();
  SocketBoard board;
  auto inQ = std::make_shared<MessageQueue>();
  auto outQ = std::make_shared<MessageQueue>();
  SerialNode node(board.port("rfc2217://"), SerialNode::kDefaultSpeed, inQ, outQ, rtls::nodeSubsystemMap(), "test-node");
  node.start();
  board.accept();
  // The node's offers are taken first: a close with unread bytes would be a reset, not an end.
  if (server.hang_up) {
    ASSERT_FALSE(board.read(1).empty());
    board.close();
  }
  EXPECT_FALSE(node.wait_started(3s));
  node.join();
  ASSERT_TRUE(node.exception());
  EXPECT_NE(node.exception()->find(server.reason), std::string::npos) << *node.exception();
  // The node offered its options before giving up.
  if (!server.hang_up) {
    EXPECT_FALSE(board.read(1, 0ms).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SerialNodeRfc2217Refusal,
                         ::testing::Values(BrokenServer{"Silent", false, "no RFC 2217 answer within"},
                                           BrokenServer{"HangsUp", true, "closed the connection during Telnet negotiation"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

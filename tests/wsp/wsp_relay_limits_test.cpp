// The relay's limits and log lines, over real sockets: key material masked, newlines escaped, a
// message above the size cap refused, a consumer that falls behind cut off.
#include <boost/asio/read_until.hpp>

#include "ble_device/wire/key_rule.hpp"
#include "common/key_material.hpp"
#include "tests/wsp/wsp_fixture.hpp"

namespace korvane::test {
namespace {

class WspRelayLimits : public WspFixture {
 protected:
  int proxy_port() {
    if (ui_port_ == 0) {
      auto ports = open(free_port_block(2), {backend_.port()});
      EXPECT_EQ(ports.size(), 1u);
      ui_port_ = ports.at(0);
    }
    return ui_port_;
  }

  Backend backend_;
  int ui_port_ = 0;
};

std::string node_event(int event_type, const std::string& data) {
  return R"({"node_comport": "/dev/ttyACM0", "message": {"originator": "Nwp", "type": "AsyncReq", "subsystem": "RTLS", )"
         R"("command": "NWP", "payload": {"event_type": )" +
         std::to_string(event_type) + R"(, "data": ")" + data + R"("}}})";
}

std::string ui_request(const std::string& payload) {
  return R"({"identifier": "11:22:33:44:55:66", "message": {"type": "AsyncReq", "subsystem": "RTLS", )"
         R"("command": "NWP", "payload": )" +
         payload + "}}";
}

TEST_F(WspRelayLimits, KeyMaterialNeverReachesTheRelayLines) {
  struct Case {
    const char* what;
    bool from_ui;
    std::string text;
    std::string shown;  // the part of the line that stands in for the data
  };
  const std::vector<Case> cases = {
      {"read-bond event", false, node_event(145, "DE:AD:BE:EF:01"), R"("data": "**:**:**:**:**")"},
      {"local OOB data event", false, node_event(147, "DE:AD:BE:EF:02"), R"("data": "**:**:**:**:**")"},
      {"write-bond request", true, ui_request(R"({"event_type": 515, "data": "62:00:DE:AD:BE:EF"})"),
       R"("data": "62:00:**:**:**:**")"},
      {"set-remote-OOB request", true, ui_request(R"({"event_type": 1027, "data": "22:00:DE:AD:BE:EF"})"),
       R"("data": "22:00:**:**:**:**")"},
      {"synchronous write-bond request", true,
       ui_request(R"({"appSpecifier": 3, "cmd": 2, "len": 4, "data": [222, 173, 190, 239]})"), R"("data": "**:**:**:**")"},
      {"read-bond event in the undecoded response form", false,
       R"({"message": {"originator": "Nwp", "type": "SyncRsp", "subsystem": "RTLS", "command": "NWP", "payload": {"raw_payload": "91:00:DE:AD:BE:EF"}}})",
       R"("raw_payload": "91:00:**:**:**:**")"},
  };
  auto ui = std::make_unique<UiClient>(proxy_port());
  ASSERT_TRUE(backend_.wait_connection(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.from_ui) {
      ui->send(c.text);
      auto got = backend_.next(0);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->data, c.text);  // relayed unchanged
    } else {
      backend_.send(0, c.text);
      auto got = ui->next();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->data, c.text);
    }
    EXPECT_TRUE(proxy_->wait_for_log(c.shown));
  }
  // A message that carries no key is shown whole.
  const auto plain = node_event(5, "DE:AD:BE:EF:03");
  backend_.send(0, plain);
  ASSERT_TRUE(ui->next());
  EXPECT_TRUE(proxy_->wait_for_log("Received data from backend: " + plain));
  EXPECT_EQ(proxy_->log_count("DE:AD:BE:EF:0"), 1);
  EXPECT_EQ(proxy_->log_count("222, 173"), 0);
  EXPECT_EQ(proxy_->log_count(":DE:AD"), 0);
}

// The relay's lines mask as every other log line does: each encoding a client can send is logged
// exactly as the one masking rule writes it.
TEST_F(WspRelayLimits, RelayLinesMaskByTheOneRule) {
  ble_device::wire::install_key_rule();
  const std::vector<std::string> texts = {
      ui_request(R"({"event_type": 515, "data": "10:00:DE:AD:BE:EF"})"),
      R"({"identifier":"X","message":{"type":"AsyncReq","subsystem":"RTLS","command":"NWP","payload":{"data":"10:00:DE:AD","event_type":515}}})",
      R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTL\u0053", "command": "NWP", "payload": {"\u0064ata": "10:00:DE:AD", "event_type": 1027}}})",
      R"({"identifier": "X", "message": {"type": "SyncReq", "subsystem": 25, "command": 144, "payload": {"appSpecifier": 3.0, "cmd": 2e0, "len": 2, "data": [222, 173]}}})",
      R"({"identifier": "X", "message": {"type": "AsyncReq", "subsystem": "RTLS", "command": "NWP", "payload": {"event_type": 5, "data": "10:00:DE:AD", "event_type": 515}}})",
  };
  auto ui = std::make_unique<UiClient>(proxy_port());
  ASSERT_TRUE(backend_.wait_connection(0));
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    ui->send(text);
    auto got = backend_.next(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, text);  // relayed unchanged
    const std::string logged = korvane::masked_json_text(text);
    EXPECT_NE(logged, text);
    EXPECT_TRUE(proxy_->wait_for_log("Received data from UI: " + logged));
  }
  EXPECT_EQ(proxy_->log_count("DE:AD"), 0);
  EXPECT_EQ(proxy_->log_count("222, 173"), 0);
}

TEST_F(WspRelayLimits, NewlineInsideAMessageIsEscapedInItsLine) {
  auto ui = std::make_unique<UiClient>(proxy_port());
  ASSERT_TRUE(backend_.wait_connection(0));
  const std::string text = "{\"a\":\n1,\r\n\"b\": 2}";
  backend_.send(0, text);
  auto got = ui->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, text);
  EXPECT_TRUE(proxy_->wait_for_log(R"(Received data from backend: {"a":\n1,\r\n"b": 2})"));
}

TEST_F(WspRelayLimits, MessageAboveOneMebibyteClosesItsSender) {
  auto ui = std::make_unique<UiClient>(proxy_port());
  ASSERT_TRUE(backend_.wait_connection(0));
  ui->send(std::string(1024 * 1024 + 1, 'x'));
  EXPECT_EQ(ui->wait_closed(std::chrono::seconds(20)), 1009);
  EXPECT_EQ(backend_.wait_closed(0, std::chrono::seconds(20)), 1001);
  EXPECT_TRUE(proxy_->wait_for_log("Proxy connection closed"));
  // A message of exactly the cap passes.
  auto next = std::make_unique<UiClient>(proxy_port());
  ASSERT_TRUE(backend_.wait_connection(1));
  const std::string largest = "\"" + std::string(1024 * 1024 - 2, 'y') + "\"";
  next->send(largest);
  auto got = backend_.next(1, std::chrono::seconds(20));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.size(), largest.size());
}

TEST_F(WspRelayLimits, ConsumerThatFallsBehindIsClosedWith1008) {
  // A UI client that completes its upgrade and then never reads.
  net::io_context io;
  tcp::socket stalled(io);
  stalled.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxy_port())));
  const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy_port()) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  net::write(stalled, net::buffer(upgrade));
  std::string answer;
  net::read_until(stalled, net::dynamic_buffer(answer), "\r\n\r\n");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
  ASSERT_TRUE(backend_.wait_connection(0));
  // Far more than the socket buffers and the high-water mark together hold.
  const std::string big = "\"" + std::string(512 * 1024, 'z') + "\"";
  std::thread flood([&] {
    try {
      for (int i = 0; i < 200 && !proxy_->log_count("fell more than 4 MiB behind"); ++i) backend_.send(0, big);
    } catch (const std::exception&) {
      // The proxy closed the backend connection while a message was on its way.
    }
  });
  EXPECT_TRUE(proxy_->wait_for_log("fell more than 4 MiB behind", std::chrono::seconds(30)));
  EXPECT_TRUE(proxy_->wait_for_log("Closing the UI connection from 127.0.0.1:"));
  EXPECT_EQ(backend_.wait_closed(0, std::chrono::seconds(30)), 1001);
  flood.join();
  EXPECT_TRUE(proxy_->wait_for_log("Proxy connection closed", std::chrono::seconds(30)));

  // The proxy goes on relaying for the next client.
  auto ui = std::make_unique<UiClient>(proxy_port());
  ASSERT_TRUE(backend_.wait_connection(1));
  backend_.send(1, R"({"after": true})");
  auto got = ui->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, R"({"after": true})");
}

}  // namespace
}  // namespace korvane::test

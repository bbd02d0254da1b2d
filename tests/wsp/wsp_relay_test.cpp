// The relay through one proxy, over real sockets: a backend written here, korvane_wsp between,
// and UI clients written here.
#include "tests/wsp/wsp_fixture.hpp"

namespace korvane::test {
namespace {

std::string node_message(const std::string& payload) {
  return R"({"node_comport": "/dev/ttyACM0", "message": {"originator": "Nwp", "type": "Event", "subsystem": "RTLS", )"
         R"("command": "RTLS_EVT_NWP", "payload": )" +
         payload + "}}";
}
std::string report(int n) { return node_message(R"({"event_type": 18, "connHandle": 1, "seq": )" + std::to_string(n) + "}"); }
std::string other(int n) { return node_message(R"({"event_type": 5, "seq": )" + std::to_string(n) + "}"); }

class WspRelay : public WspFixture {
 protected:
  // One proxy to `backend_`, one UI client on it.
  std::unique_ptr<UiClient> connect_ui() {
    if (ui_port_ == 0) {
      auto ports = open(free_port_block(2), {backend_.port()});
      EXPECT_EQ(ports.size(), 1u);
      ui_port_ = ports.at(0);
    }
    return std::make_unique<UiClient>(ui_port_);
  }

  // The texts the UI receives until `sentinel`, which is sent last by the backend.
  std::vector<std::string> until(UiClient& ui, const std::string& sentinel) {
    std::vector<std::string> got;
    for (;;) {
      auto f = ui.next();
      if (!f) {
        ADD_FAILURE() << "no sentinel; got " << got.size() << " messages";
        return got;
      }
      if (f->data == sentinel) return got;
      got.push_back(f->data);
    }
  }

  Backend backend_;
  int ui_port_ = 0;
};

TEST_F(WspRelay, BothDirectionsPassUnchanged) {
  auto ui = connect_ui();
  ASSERT_TRUE(backend_.wait_connection(0));
  const std::vector<WsFrame> to_backend = {{"hello", false}, {R"({"type": "Request", "command": "x"})", false},
                                           {std::string("\x00\x01\xfe\xff", 4), true}, {"", false}};
  for (auto& f : to_backend) ui->send(f.data, f.binary);
  for (auto& f : to_backend) {
    auto got = backend_.next(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, f.data);
    EXPECT_EQ(got->binary, f.binary);
  }
  const std::vector<WsFrame> to_ui = {{other(1), false}, {other(2), true}, {R"({"control": {"devices": []}})", false}};
  for (auto& f : to_ui) backend_.send(0, f.data, f.binary);
  for (auto& f : to_ui) {
    auto got = ui->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, f.data);
    EXPECT_EQ(got->binary, f.binary);
  }
  EXPECT_TRUE(proxy_->wait_for_log("Received data from UI: hello"));
  EXPECT_TRUE(proxy_->wait_for_log("Received data from backend: " + other(1)));
}

TEST_F(WspRelay, OneConnectionMonitorReportInTen) {
  auto ui = connect_ui();
  ASSERT_TRUE(backend_.wait_connection(0));
  std::vector<std::string> expected;
  for (int n = 1; n <= 25; ++n) {
    backend_.send(0, report(n));
    if (n % 10 == 0) expected.push_back(report(n));
    if (n == 5 || n == 15) {
      // Other messages between reports pass at once and leave the count alone.
      backend_.send(0, other(n));
      expected.push_back(other(n));
    }
  }
  backend_.send(0, "\"sentinel 1\"");
  EXPECT_EQ(until(*ui, "\"sentinel 1\""), expected);

  // The count stands at 25: the next report passed is the 30th.
  for (int n = 26; n <= 31; ++n) backend_.send(0, report(n));
  backend_.send(0, "\"sentinel 2\"");
  EXPECT_EQ(until(*ui, "\"sentinel 2\""), std::vector<std::string>{report(30)});
}

TEST_F(WspRelay, EveryOtherMessagePassesUnchanged) {
  auto ui = connect_ui();
  ASSERT_TRUE(backend_.wait_connection(0));
  const std::vector<std::string> passing = {
      R"({"control": {"devices": ["/dev/ttyACM0"]}})",
      R"({"error": "Unknown request"})",
      R"([1, 2, 3])",
      "42",
      "null",
      R"({"message": "text"})",
      R"({"message": {"payload": "text"}})",
      R"({"message": {"payload": {}}})",
      R"({"message": {"payload": {"event_type": 17}}})",
      R"({"message": {"payload": {"event_type": "18"}}})",
      R"({"message": {"payload": {"event_type": true}}})",
      R"({"message": {"payload": {"event_type": 18.5}}})",
      R"({"message": {"payload": {"event_type": null}}})",
      R"({"payload": {"event_type": 18}})",
      R"({"message": {"event_type": 18}})",
      R"({"message": {"payload": {"event_type": 123456789012345678901234567890}}})",
      R"({"message": {"payload": {"event_type": 18, "event_type": 17}}})",
      "  {\"message\" : {\"payload\" : {\"event_type\" : 19}}}  ",
  };
  for (auto& m : passing) backend_.send(0, m);
  backend_.send(0, "\"end\"");
  EXPECT_EQ(until(*ui, "\"end\""), passing);
}

TEST_F(WspRelay, ReportsInAnyNumberFormCount) {
  auto ui = connect_ui();
  ASSERT_TRUE(backend_.wait_connection(0));
  const std::vector<std::string> reports = {
      R"({"message": {"payload": {"event_type": 18}}})",
      R"({"message": {"payload": {"event_type": 18.0}}})",
      R"({"message": {"payload": {"event_type": 1.8e1}}})",
      R"({"message": {"payload": {"event_type": 17, "event_type": 18}}})",
      R"({"message": {"payload": {"event_type": 18, "more": [1, {"x": null}]}, "extra": 1}})",
  };
  for (int round = 0; round < 2; ++round)
    for (auto& r : reports) backend_.send(0, r);
  backend_.send(0, "\"end\"");
  EXPECT_EQ(until(*ui, "\"end\""), std::vector<std::string>{reports.back()});
}

TEST_F(WspRelay, TextsThatAreNotJsonAreLoggedAndDropped) {
  auto ui = connect_ui();
  ASSERT_TRUE(backend_.wait_connection(0));
  const std::vector<std::string> broken = {"not json", R"({"message": )", "{'a': 1}", "[1, 2,]", "NaN", "{\"a\": 01}"};
  for (auto& b : broken) backend_.send(0, b);
  backend_.send(0, other(1));
  backend_.send(0, "\"end\"");
  EXPECT_EQ(until(*ui, "\"end\""), std::vector<std::string>{other(1)});
  EXPECT_TRUE(proxy_->wait_for_log("Error parsing JSON", std::chrono::seconds(5), static_cast<int>(broken.size())));
  EXPECT_TRUE(proxy_->wait_for_log("Received data from backend: not json"));
}

TEST_F(WspRelay, EachUiConnectionHasItsOwnBackendAndCounter) {
  auto a = connect_ui();
  ASSERT_TRUE(backend_.wait_connection(0));
  auto b = connect_ui();
  ASSERT_TRUE(backend_.wait_connection(1));
  for (int n = 1; n <= 10; ++n) backend_.send(0, report(n));
  for (int n = 1; n <= 9; ++n) backend_.send(1, report(n));
  backend_.send(0, "\"end\"");
  backend_.send(1, "\"end\"");
  EXPECT_EQ(until(*a, "\"end\""), std::vector<std::string>{report(10)});
  EXPECT_EQ(until(*b, "\"end\""), std::vector<std::string>{});
  a->send("from a");
  b->send("from b");
  EXPECT_EQ(backend_.next(0)->data, "from a");
  EXPECT_EQ(backend_.next(1)->data, "from b");
}

TEST_F(WspRelay, ManyMessagesKeepTheirOrder) {
  auto ui = connect_ui();
  ASSERT_TRUE(backend_.wait_connection(0));
  std::thread sender([&] {
    for (int n = 0; n < 3000; ++n) backend_.send(0, other(n));
    backend_.send(0, "\"end\"");
  });
  auto got = until(*ui, "\"end\"");
  sender.join();
  ASSERT_EQ(got.size(), 3000u);
  for (int n = 0; n < 3000; ++n) ASSERT_EQ(got[n], other(n));
}

TEST_F(WspRelay, BackendThatRefusesTheConnection) {
  int nobody = free_port_block(1);
  auto ports = open(free_port_block(2), {nobody});
  ASSERT_EQ(ports.size(), 1u);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    UiClient ui(ports[0]);
    EXPECT_EQ(ui.wait_closed(), 1011);
    EXPECT_TRUE(proxy_->wait_for_log("Error in proxy handler: ", std::chrono::seconds(5), attempt));
    EXPECT_TRUE(proxy_->wait_for_log("Proxy connection closed", std::chrono::seconds(5), attempt));
  }
  EXPECT_NE(proxy_->err().find("127.0.0.1:" + std::to_string(nobody)), std::string::npos);
}

TEST_F(WspRelay, BackendCloseReachesTheUi) {
  auto ui = connect_ui();
  ASSERT_TRUE(backend_.wait_connection(0));
  backend_.close(0, 4001);
  EXPECT_EQ(ui->wait_closed(), 4001);
  EXPECT_TRUE(proxy_->wait_for_log("Connection closed with code 4001: backend done"));
  EXPECT_TRUE(proxy_->wait_for_log("Proxy connection closed"));
}

TEST_F(WspRelay, UiCloseReachesTheBackend) {
  auto ui = connect_ui();
  ASSERT_TRUE(backend_.wait_connection(0));
  ui->close(1000);
  EXPECT_EQ(backend_.wait_closed(0), 1000);
  EXPECT_EQ(ui->wait_closed(), 1000);
  EXPECT_TRUE(proxy_->wait_for_log("Proxy connection closed"));
  EXPECT_EQ(proxy_->log_count("Connection closed with code"), 0);
}

TEST_F(WspRelay, UiThatVanishesIsReportedAndItsBackendClosed) {
  auto ui = connect_ui();
  ASSERT_TRUE(backend_.wait_connection(0));
  ui.reset();  // the TCP connection ends without a close frame
  EXPECT_EQ(backend_.wait_closed(0), 1001);
  EXPECT_TRUE(proxy_->wait_for_log("Connection closed with code 1006: "));
  EXPECT_TRUE(proxy_->wait_for_log("Proxy connection closed"));
  // The proxy keeps listening for the next UI.
  auto again = std::make_unique<UiClient>(ui_port_);
  ASSERT_TRUE(backend_.wait_connection(1));
  backend_.send(1, other(7));
  EXPECT_EQ(again->next()->data, other(7));
}

}  // namespace
}  // namespace korvane::test

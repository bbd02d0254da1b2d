// The proxy program's limits: bodies refused by size and shape before a tree is built, the proxy
// cap and the backends-per-request cap, and a request that made its HTTP reader throw. Each time
// the program still answers a normal request and its memory (from /proc) stays bounded.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tests/support/raw_peer.hpp"
#include "tests/wsp/wsp_fixture.hpp"

namespace korvane::test {
namespace {

using WspLimits = WspFixture;

TEST_F(WspLimits, BodiesAreCheckedForSizeAndShapeFirst) {
  const long before = rss_kib(proxy_->pid());
  const std::string nested = std::string(15 * 1024 * 1024 / 2, '[') + std::string(15 * 1024 * 1024 / 2, ']');
  const std::string deep_small = R"({"ui_port": 9000, "bkn_ports": [[[[[[[[[[1]]]]]]]]]]})";
  struct Case {
    const char* name;
    const std::string* body;
    int status;
  };
  const Case cases[] = {{"15 MB nested array", &nested, 413}, {"nested deeper than the request", &deep_small, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rest("POST", *c.body).status, c.status);
  }
  std::vector<std::future<int>> four;
  for (int i = 0; i < 4; ++i) four.push_back(std::async(std::launch::async, [&] { return rest("POST", nested).status; }));
  for (auto& f : four) EXPECT_EQ(f.get(), 413);
  const long after = rss_kib(proxy_->pid());
  EXPECT_LT(after - before, 64 * 1024) << "RSS from " << before << " KiB to " << after << " KiB";
  EXPECT_EQ(rest("DELETE").status, 200);
}

TEST_F(WspLimits, ProxiesAndBackendsPerRequestAreCapped) {
  const int base = free_port_block(200);
  std::vector<int> seventeen(17, 8801);
  auto a = rest("POST", json{{"ui_port", base}, {"bkn_ports", seventeen}}.dump());
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find("at most 16"), std::string::npos) << a.body;

  std::vector<int> sixteen(16, 8801);
  int opened = 0;
  for (int i = 0; i < 4; ++i) {
    auto answer = post(json{{"ui_port", base}, {"bkn_ports", sixteen}});
    opened += static_cast<int>(answer["data"].size());
  }
  EXPECT_EQ(opened, 64);
  auto over = rest("POST", json{{"ui_port", base}, {"bkn_ports", std::vector<int>{8801}}}.dump());
  EXPECT_EQ(over.status, 400);
  EXPECT_NE(over.body.find("At most 64 WebSocket proxies"), std::string::npos) << over.body;
  EXPECT_EQ(rest("DELETE").status, 200);
  EXPECT_EQ(post(json{{"ui_port", base}, {"bkn_ports", std::vector<int>{8801}}})["success"], true);
  EXPECT_EQ(rest("DELETE").status, 200);
}

TEST_F(WspLimits, AnOversizedTrailerIsRefusedAndTheProgramGoesOn) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status_of(raw_exchange(rest_port_, oversized_trailer_request("/wsp/api/open-websocket", "POST"))), 431);
  EXPECT_EQ(rest("DELETE").status, 200);
}

}  // namespace
}  // namespace korvane::test

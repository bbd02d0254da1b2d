// Which origins and hosts the local servers accept.
#include <gtest/gtest.h>

#include "web/origin_policy.hpp"

namespace korvane::web {
namespace {

TEST(OriginPolicy, Origins) {
  OriginPolicy policy("192.168.1.20", {"http://tool.example:8080", " https://other.example/ "});
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost", true},          {"http://localhost:7777", true},     {"https://localhost:1", true},
      {"http://127.0.0.1:7777", true},     {"http://127.255.0.9", true},        {"http://[::1]:9000", true},
      {"HTTP://LocalHost:7777", true},     {"http://192.168.1.20:7777", true},  {"http://tool.example:8080", true},
      {"https://other.example", true},     {"http://tool.example", false},      {"http://tool.example:8081", false},
      {"http://192.168.1.21", false},      {"http://128.0.0.1", false},         {"http://localhost.evil", false},
      {"http://evil.localhost.com", false}, {"http://user@localhost", false},   {"http://localhost/path", false},
      {"ws://localhost", false},           {"file://", false},                  {"null", false},
      {"", false},                         {"http://", false},                  {"http://[::2]", false},
      {"http://localhost:abc", false},
  };
  for (auto& c : cases) EXPECT_EQ(policy.origin_allowed(c.origin), c.allowed) << c.origin;
}

TEST(OriginPolicy, Hosts) {
  OriginPolicy policy("[::]", {});
  OriginPolicy bound("10.0.0.5", {});
  EXPECT_TRUE(policy.host_allowed("localhost:7777"));
  EXPECT_TRUE(policy.host_allowed("127.0.0.1"));
  EXPECT_TRUE(policy.host_allowed("[::1]:80"));
  EXPECT_TRUE(policy.host_allowed("[::]:80"));
  EXPECT_FALSE(policy.host_allowed("evil.example:7777"));
  EXPECT_FALSE(policy.host_allowed(""));
  EXPECT_TRUE(bound.host_allowed("10.0.0.5:7777"));
  EXPECT_FALSE(bound.host_allowed("10.0.0.6:7777"));
}

TEST(OriginPolicy, Refusals) {
  OriginPolicy policy("127.0.0.1", {});
  auto request = [](Headers h) {
    HttpRequest r;
    r.method = "POST";
    r.headers = std::move(h);
    return r;
  };
  EXPECT_FALSE(policy.refusal(request({})));
  EXPECT_FALSE(policy.refusal(request({{"host", "127.0.0.1:7779"}, {"origin", "http://127.0.0.1:7777"}})));
  EXPECT_TRUE(policy.refusal(request({{"host", "rebound.example:7779"}})));
  EXPECT_TRUE(policy.refusal(request({{"sec-fetch-site", "cross-site"}})));
  EXPECT_TRUE(policy.refusal(request({{"origin", "http://evil.example"}})));
  auto refused = OriginPolicy::refused("because");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"success": false, "message": "because"})");
}

TEST(OriginPolicy, FromEnvironment) {
  ::setenv("KORVANE_ALLOWED_ORIGINS", "http://a.example, https://b.example:9,,", 1);
  auto origins = OriginPolicy::origins_from_environment();
  ::unsetenv("KORVANE_ALLOWED_ORIGINS");
  EXPECT_EQ(origins, (std::vector<std::string>{"http://a.example", "https://b.example:9"}));
  EXPECT_TRUE(OriginPolicy::origins_from_environment().empty());
}

}  // namespace
}  // namespace korvane::web

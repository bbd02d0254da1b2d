// Which origins and hosts the local servers accept.
#include <gtest/gtest.h>

#include <cstdlib>

#include "web/local_addresses.hpp"
#include "web/origin_policy.hpp"

namespace korvane::web {
namespace {

// Checks which Origin and Host values an OriginPolicy accepts, without running a server. A policy
// is built from a bind address and a list of extra origins; origin_allowed and host_allowed judge
// a single value, while refusal judges a request's headers and returns nothing or a status with a
// message. refused turns such a result, or a plain text, into the response. Most tests walk a
// table of inputs and expected verdicts; the wildcard test also reads the machine's own addresses,
// and the last one changes the process environment.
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
  // A request with none of these headers passes. A missing Host is therefore accepted, although an
  // empty host text is not allowed.
  EXPECT_FALSE(policy.refusal(request({})));
  // The two ports differ on purpose: a page served on one local port may call a server on another.
  EXPECT_FALSE(policy.refusal(request({{"host", "127.0.0.1:7779"}, {"origin", "http://127.0.0.1:7777"}})));
  EXPECT_TRUE(policy.refusal(request({{"host", "rebound.example:7779"}})));
  // This header alone is enough for a refusal, even with no Host or Origin to judge.
  EXPECT_TRUE(policy.refusal(request({{"sec-fetch-site", "cross-site"}})));
  EXPECT_TRUE(policy.refusal(request({{"origin", "http://evil.example"}})));
  // Given only a text, refused answers 403; given a refusal, it keeps that refusal's own status.
  auto refused = OriginPolicy::refused("because");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"success": false, "message": "because"})");
}

HttpRequest request_with(Headers headers) {
  HttpRequest r;
  r.method = "GET";
  r.headers = std::move(headers);
  return r;
}

TEST(OriginPolicy, MalformedOrRepeatedHostAndOriginAreRefused) {
  OriginPolicy policy("127.0.0.1", {});
  struct Case {
    Headers headers;
    int status;  // 0: allowed
  };
  // A repeated Host or Origin gets 400 even when both values are equal. Port 65535 is the last
  // valid one, and "000007777" is rejected although its value would be in range. A malformed Host
  // gets 400 and a well-formed foreign one 403, while a malformed Origin gets 403. "[0:0::1]"
  // passes as another spelling of ::1.
  const Case cases[] = {
      {{{"host", "127.0.0.1:7777"}}, 0},
      {{{"host", "127.0.0.1:65535"}}, 0},
      {{{"host", "[::1]:1"}}, 0},
      {{{"host", "[0:0::1]"}}, 0},
      {{{"host", "127.0.0.1:7777"}, {"host", "127.0.0.1:7777"}}, 400},
      {{{"host", "127.0.0.1:7777"}, {"host", "evil.example"}}, 400},
      {{{"origin", "http://127.0.0.1:7777"}, {"origin", "http://127.0.0.1:7777"}}, 400},
      {{{"origin", "http://127.0.0.1:7777"}, {"origin", "http://evil.example"}}, 400},
      {{{"host", "127.0.0.1:65536"}}, 400},
      {{{"host", "127.0.0.1:99999"}}, 400},
      {{{"host", "127.0.0.1:000007777"}}, 400},
      {{{"host", "127.0.0.1:"}}, 400},
      {{{"host", "[::1]:1@evil"}}, 400},
      {{{"host", "[::1]@evil"}}, 400},
      {{{"host", "user@127.0.0.1:7777"}}, 400},
      {{{"host", "127.0.0.1:7777@evil.example"}}, 400},
      {{{"host", "[localhost]:7777"}}, 400},
      {{{"host", "[::1]x"}}, 400},
      {{{"host", "evil.example:7777"}}, 403},
      {{{"origin", "http://127.0.0.1:99999"}}, 403},
      {{{"origin", "http://127.0.0.1:65536"}}, 403},
      {{{"origin", "http://[::1]:1@evil"}}, 403},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto& [k, v] : c.headers) shown += k + ": " + v + "; ";
    auto refusal = policy.refusal(request_with(c.headers));
    if (c.status == 0) {
      // The message is streamed only when the check fails, which is when refusal holds a value to
      // read.
      EXPECT_FALSE(refusal) << shown << refusal->message;
      continue;
    }
    // ASSERT leaves the test here, so the lines below never read an empty optional.
    ASSERT_TRUE(refusal) << shown;
    EXPECT_EQ(refusal->status, c.status) << shown << refusal->message;
    EXPECT_EQ(OriginPolicy::refused(*refusal).status, c.status) << shown;
  }
}

// The machine's first address that is not loopback, or nothing on a machine with none.
std::optional<std::string> non_loopback_address(bool v4) {
  // An IPv6 address contains a colon and an IPv4 address does not, so comparing "has no colon"
  // with v4 picks the wanted family.
  for (auto& a : read_local_addresses().addresses)
    if (!is_loopback_host(a) && (a.find(':') == std::string::npos) == v4) return a;
  return std::nullopt;
}

TEST(OriginPolicy, WildcardAcceptsThisMachinesAddressesAndName) {
  const LocalAddresses local = read_local_addresses();
  OriginPolicy wildcard("0.0.0.0", {});
  OriginPolicy wildcard6("::", {});
  OriginPolicy loopback("127.0.0.1", {});
  for (auto v4 : {true, false}) {
    auto address = non_loopback_address(v4);
    // A machine may lack an outside address of one family; that half of the test is then skipped.
    if (!address) continue;
    // IPv6 needs brackets in a Host or a URL, so that its own colons are not taken for the one
    // before the port.
    const std::string host = v4 ? *address : "[" + *address + "]";
    SCOPED_TRACE(host);
    for (auto* policy : {&wildcard, &wildcard6}) {
      EXPECT_TRUE(policy->host_allowed(host + ":7777"));
      EXPECT_TRUE(policy->host_allowed(host));
      EXPECT_TRUE(policy->origin_allowed("http://" + host + ":7777"));
      EXPECT_FALSE(policy->refusal(request_with({{"host", host + ":9001"}, {"origin", "http://" + host + ":7777"}})));
    }
    EXPECT_FALSE(loopback.host_allowed(host + ":7777"));
    EXPECT_FALSE(loopback.origin_allowed("http://" + host + ":7777"));
    // The policy takes the bare address, without the brackets used in host.
    OriginPolicy bound(*address, {});
    EXPECT_TRUE(bound.host_allowed(host + ":7777"));
  }
  if (!local.host_name.empty()) {
    EXPECT_TRUE(wildcard.host_allowed(local.host_name + ":7777"));
    EXPECT_TRUE(wildcard.origin_allowed("http://" + local.host_name + ":7777"));
    EXPECT_FALSE(loopback.host_allowed(local.host_name + ":7777"));
  }
  // The rest of the policy stands.
  for (auto* policy : {&wildcard, &wildcard6}) {
    EXPECT_FALSE(policy->host_allowed("evil.example:7777"));
    // This address is from a range reserved for documentation, so no machine running the test
    // should own it. A wildcard bind must not mean that every address is accepted.
    EXPECT_FALSE(policy->host_allowed("192.0.2.254:7777"));
    EXPECT_FALSE(policy->origin_allowed("http://evil.example"));
    EXPECT_TRUE(policy->refusal(request_with({{"sec-fetch-site", "cross-site"}})));
    EXPECT_EQ(policy->refusal(request_with({{"host", "evil.example:7777"}}))->status, 403);
  }
}

TEST(OriginPolicy, HostsOfAllowedOriginsAreAllowedHosts) {
  OriginPolicy policy("127.0.0.1", {"http://lab-pc:8080", "https://[2001:db8::7]", "http://Tool.Example:1/"});
  const std::pair<const char*, bool> cases[] = {
      {"lab-pc:7777", true},        {"lab-pc", true},       {"LAB-PC:9000", true},   {"[2001:db8::7]:7777", true},
      {"[2001:db8:0::7]", true},    {"tool.example", true}, {"lab-pc.evil:7777", false}, {"evil.example", false},
      {"lab-pc:99999", false},
  };
  for (auto& [host, allowed] : cases) EXPECT_EQ(policy.host_allowed(host), allowed) << host;
  // Origins themselves stay exact.
  EXPECT_TRUE(policy.origin_allowed("http://lab-pc:8080"));
  EXPECT_FALSE(policy.origin_allowed("http://lab-pc:7777"));
}

TEST(OriginPolicy, FromEnvironment) {
#if defined(_WIN32)
  // The C runtime's own copy of the environment, which getenv reads; an empty value removes it.
  ::_putenv("KORVANE_ALLOWED_ORIGINS=http://a.example, https://b.example:9,,");
  // Read while the variable is set; it is removed right after, so that the last check sees it
  // missing.
  auto origins = OriginPolicy::origins_from_environment();
  ::_putenv("KORVANE_ALLOWED_ORIGINS=");
#else
  ::setenv("KORVANE_ALLOWED_ORIGINS", "http://a.example, https://b.example:9,,", 1);
  auto origins = OriginPolicy::origins_from_environment();
  ::unsetenv("KORVANE_ALLOWED_ORIGINS");
#endif
  // The commas cut the text into four pieces. The space before the second is trimmed and the two
  // empty ones at the end are dropped, which leaves two origins.
  EXPECT_EQ(origins, (std::vector<std::string>{"http://a.example", "https://b.example:9"}));
  // A missing variable gives an empty list, not an error.
  EXPECT_TRUE(OriginPolicy::origins_from_environment().empty());
}

}  // namespace
}  // namespace korvane::web

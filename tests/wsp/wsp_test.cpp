// korvane_wsp as a program: its command line, its log, its REST resource and the origin policy.
#include <fstream>
#include <regex>
#include <set>

#include "tests/wsp/wsp_fixture.hpp"

namespace korvane::test {
namespace {

// ---- command line -----------------------------------------------------------------------------

// The program names itself by its file's name, as it was started.
#if defined(_WIN32)
#define PROG "korvane_wsp.exe"
#else
#define PROG "korvane_wsp"
#endif

const char* HELP_80 =
    "usage: " PROG " [-h] [--version] [--proxy_port PROXY_PORT] [--ip IP]\n"
    "\n"
    "Korvane Input Arguments\n"
    "\n"
    "options:\n"
    "  -h, --help    show this help message and exit\n"
    "  --version     show program's version number and exit\n"
    "  --proxy_port  Port number for websocket proxy backend\n"
    "  --ip          IP address the proxy listens on\n";

const char* USAGE = "usage: " PROG " [-h] [--version] [--proxy_port PROXY_PORT] [--ip IP]\n";

struct CommandLineCase {
  std::vector<std::string> args;
  int status;
  std::string out;  // exact standard output
  std::string err;  // exact standard error; "*" for "anything"
};

TEST(WspCommandLine, ExitsAndTexts) {
  const std::vector<CommandLineCase> cases = {
      {{"--help"}, 0, HELP_80, ""},
      {{"-h"}, 0, HELP_80, ""},
      {{"--proxy_port=80", "-h"}, 0, HELP_80, ""},
      {{"--version"}, 0, "Korvane WSP v0.1.19\n", ""},
      {{"--vers"}, 0, "Korvane WSP v0.1.19\n", ""},
      {{"--nope"}, 2, "", std::string(USAGE) + PROG ": error: unrecognized arguments: --nope\n"},
      {{"extra"}, 2, "", std::string(USAGE) + PROG ": error: unrecognized arguments: extra\n"},
      {{"--proxy_port"}, 2, "", std::string(USAGE) + PROG ": error: argument --proxy_port: expected one argument\n"},
      {{"--proxy_port", "--version"}, 2, "",
       std::string(USAGE) + PROG ": error: argument --proxy_port: expected one argument\n"},
      {{"--version=3"}, 2, "",
       std::string(USAGE) + PROG ": error: argument --version: ignored explicit argument '3'\n"},
      {{"--proxy_port=abc"}, 1, HELP_80, PROG ": error: argument --proxy_port: 'abc' is not a whole number\n"},
      {{"--proxy_port", "70000"}, 1, HELP_80,
       PROG ": error: argument --proxy_port: port 70000 is outside 1 to 65535\n"},
  };
  for (auto& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    WspProcess p(c.args, {{"COLUMNS", "80"}});
    auto status = p.wait_exit();
    ASSERT_TRUE(status) << shown;
    EXPECT_EQ(*status, c.status) << shown;
    EXPECT_EQ(p.out(), c.out) << shown;
    EXPECT_EQ(p.err(), c.err) << shown;
  }
}

TEST(WspCommandLine, HelpFollowsTheTerminalWidth) {
  // 40 columns leave 38 for the text: the usage wraps, help texts keep column 16 and wrap at 38.
  WspProcess narrow({"--help"}, {{"COLUMNS", "40"}});
  ASSERT_EQ(narrow.wait_exit(), 0);
  // The usage lines follow the program's name, which ends in ".exe" on Windows.
#if defined(_WIN32)
  const std::string usage =
      "usage: korvane_wsp.exe [-h]\n"
      "                       [--version]\n"
      "                       [--proxy_port PROXY_PORT]\n"
      "                       [--ip IP]\n";
#else
  const std::string usage =
      "usage: korvane_wsp [-h] [--version]\n"
      "                   [--proxy_port PROXY_PORT]\n"
      "                   [--ip IP]\n";
#endif
  EXPECT_EQ(narrow.out(),
            usage +
            "\n"
            "Korvane Input Arguments\n"
            "\n"
            "options:\n"
            "  -h, --help    show this help message\n"
            "                and exit\n"
            "  --version     show program's version\n"
            "                number and exit\n"
            "  --proxy_port  Port number for\n"
            "                websocket proxy\n"
            "                backend\n"
            "  --ip          IP address the proxy\n"
            "                listens on\n");
}

// ---- program log --------------------------------------------------------------------------------

class CopiedProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("korvane_wsp_log_" + std::to_string(process_id()) + "_" +
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(staged_wsp(), folder_ / program_name());
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  static std::string program_name() { return std::string("korvane_wsp") + kExecutableSuffix; }

  std::vector<std::filesystem::path> logs() const {
    std::vector<std::filesystem::path> out;
    if (std::filesystem::exists(folder_ / "logs"))
      for (auto& e : std::filesystem::directory_iterator(folder_ / "logs")) out.push_back(e.path());
    return out;
  }
  std::filesystem::path folder_;
};

TEST_F(CopiedProgram, HelpAloneCreatesTheLogFile) {
  WspProcess p({"--help"}, {}, folder_ / program_name());
  ASSERT_EQ(p.wait_exit(), 0);
  auto files = logs();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(\d{14}_wsp\.log)")))
      << files[0].filename();
}

TEST_F(CopiedProgram, FileAndConsoleLayouts) {
  int port = free_port_block(1);
  {
    WspProcess p({"--proxy_port", std::to_string(port)}, {}, folder_ / program_name());
    ASSERT_TRUE(p.wait_for_log("Starting HTTP server"));
    auto a = http_request(port, "DELETE", "/wsp/api/open-websocket");
    EXPECT_EQ(a.status, 200);
    std::regex console(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}: Starting HTTP server on http://127\.0\.0\.1:)" +
                       std::to_string(port) + "\n");
    EXPECT_TRUE(std::regex_search(p.err(), console)) << p.err();
  }
  auto files = logs();
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - root                 - INFO : Starting HTTP server on http://127\.0\.0\.1:\d+)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  // Timestamps are local time, the stamp in the file name too: month, day, year, time.
  auto name = files[0].filename().string();
  auto stamp = text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2);
  EXPECT_EQ(name.substr(4, 4) + name.substr(0, 2) + name.substr(2, 2), stamp);
}

// ---- REST resource ------------------------------------------------------------------------------

using WspRest = WspFixture;

TEST_F(WspRest, PortsChosenFromUiPortUpward) {
  struct Case {
    size_t backends;
    std::vector<int> offsets;
  };
  for (auto c : {Case{1, {0}}, Case{3, {0, 1, 3}}, Case{5, {0, 1, 3, 6, 10}}}) {
    int base = free_port_block(12);
    std::vector<int> backends;
    for (size_t i = 0; i < c.backends; ++i) backends.push_back(8801 + static_cast<int>(i));
    auto ports = open(base, backends);
    std::vector<int> expected;
    for (int o : c.offsets) expected.push_back(base + o);
    EXPECT_EQ(ports, expected);
    for (int p : ports) EXPECT_TRUE(proxy_->wait_for_log("Web socket running on port " + std::to_string(p)));
    EXPECT_EQ(json::parse(rest("DELETE").body), (json{{"success", true}, {"message", "Web sockets stopped"}}));
  }
}

TEST_F(WspRest, TakenPortIsSkippedAndShiftsTheNextCandidates) {
  int base = free_port_block(8);
  net::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(base)));
  auto ports = open(base, {8801, 8802, 8803});
  // base is taken: base+1; the next candidate is base+1+1, then base+2+2.
  EXPECT_EQ(ports, (std::vector<int>{base + 1, base + 2, base + 4}));
  EXPECT_TRUE(proxy_->wait_for_log("Port " + std::to_string(base) + " is already in use"));
}

// "auto" leaves the choice to the proxy: the first free ports after its own, each a listening relay.
TEST_F(WspRest, AutoUiPortsAreChosenAfterTheRestPort) {
  auto answer = post(json{{"ui_port", "auto"}, {"bkn_ports", {8801, 8802}}});
  ASSERT_EQ(answer["success"], true) << answer.dump();
  const auto ports = answer["data"].get<std::vector<int>>();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_GT(ports[0], rest_port_);
  EXPECT_GT(ports[1], ports[0]);
  for (int p : ports) EXPECT_TRUE(proxy_->wait_for_log("Web socket running on port " + std::to_string(p)));
}

TEST_F(WspRest, BadBodiesAreAnsweredAndTheProgramGoesOn) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"ui_port": 9000, "bkn_ports": []})", 200, "Missing ui_port or bkn_ports"},
      {R"({"bkn_ports": [8801]})", 200, "Missing ui_port or bkn_ports"},
      {R"({"ui_port": 9000})", 200, "Missing ui_port or bkn_ports"},
      {R"({"ui_port": 0, "bkn_ports": [8801]})", 200, "Missing ui_port or bkn_ports"},
      {R"({"ui_port": null, "bkn_ports": [8801]})", 200, "Missing ui_port or bkn_ports"},
      {R"({"ui_port": 9000, "bkn_ports": null})", 200, "Missing ui_port or bkn_ports"},
      {"", 400, "The request body must be a JSON object"},
      {"not json", 400, "The request body must be a JSON object"},
      {"[9000, [8801]]", 400, "The request body must be a JSON object"},
      {R"("text")", 400, "The request body must be a JSON object"},
      {R"({"ui_port": "9000", "bkn_ports": [8801]})", 400, "ui_port must be a whole number from 1 to 65535"},
      {R"({"ui_port": 9000.5, "bkn_ports": [8801]})", 400, "ui_port must be a whole number from 1 to 65535"},
      {R"({"ui_port": -5, "bkn_ports": [8801]})", 400, "ui_port must be a whole number from 1 to 65535"},
      {R"({"ui_port": 70000, "bkn_ports": [8801]})", 400, "ui_port must be a whole number from 1 to 65535"},
      {R"({"ui_port": 9000, "bkn_ports": 8801})", 400, "bkn_ports must be an array of ports"},
      {R"({"ui_port": 9000, "bkn_ports": {"a": 1}})", 400, "bkn_ports must be an array of ports"},
      {R"({"ui_port": 9000, "bkn_ports": [8801, "x"]})", 400, "bkn_ports[1] must be a whole number from 1 to 65535"},
      {R"({"ui_port": 9000, "bkn_ports": [[8801]]})", 400, "bkn_ports[0] must be a whole number from 1 to 65535"},
  };
  for (auto& c : cases) {
    auto a = rest("POST", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.header("content-type"), "application/json") << c.body;
    EXPECT_EQ(json::parse(a.body), (json{{"success", false}, {"message", c.message}})) << c.body;
  }
  int base = free_port_block(2);
  EXPECT_EQ(open(base, {8801}), std::vector<int>{base});
}

TEST_F(WspRest, DeleteWithoutProxies) {
  auto a = rest("DELETE");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"success": true, "message": "Web sockets stopped"})");
}

TEST_F(WspRest, UnknownMethodAndPath) {
  auto get = rest("GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(json::parse(get.body)["success"], false);
  auto put = rest("PUT", "{}");
  EXPECT_EQ(put.status, 405);
  auto other = http_request(rest_port_, "GET", "/wsp/api/other");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(json::parse(other.body)["success"], false);
}

TEST_F(WspRest, DeleteStopsEveryProxyAndFreesItsPort) {
  Backend backend;
  int base = free_port_block(4);
  auto ports = open(base, {backend.port(), backend.port()});
  ASSERT_EQ(ports.size(), 2u);
  UiClient ui(ports[0]);
  ASSERT_TRUE(backend.wait_connection(0));

  auto a = rest("DELETE");
  EXPECT_EQ(json::parse(a.body), (json{{"success", true}, {"message", "Web sockets stopped"}}));
  for (int p : ports) {
    auto s = std::to_string(p);
    EXPECT_TRUE(proxy_->wait_for_log("Stopping WebSocket server on port " + s));
    EXPECT_TRUE(proxy_->wait_for_log("WebSocket server on port " + s + " stopped"));
    EXPECT_TRUE(proxy_->wait_for_log("Web socket on port " + s + " stopped"));
  }
  EXPECT_TRUE(ui.wait_closed());
  EXPECT_TRUE(backend.wait_closed(0));
  for (int p : ports) EXPECT_THROW(UiClient{p}, beast::system_error) << p;
  // A second DELETE finds nothing left to stop.
  EXPECT_EQ(rest("DELETE").status, 200);
  EXPECT_EQ(proxy_->log_count("Web socket on port " + std::to_string(ports[0]) + " stopped"), 1);
}

TEST_F(WspRest, ConcurrentPostsGetDistinctPorts) {
  int base = free_port_block(30);
  std::vector<int> a, b;
  std::thread t1([&] { a = open(base, {8801, 8802, 8803}); });
  std::thread t2([&] { b = open(base, {8801, 8802, 8803}); });
  t1.join();
  t2.join();
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  std::set<int> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 6u);
}

// ---- origin policy ------------------------------------------------------------------------------

struct OriginCase {
  std::vector<std::pair<std::string, std::string>> headers;
  bool allowed;
};

const std::vector<OriginCase>& origin_cases() {
  static const std::vector<OriginCase> cases = {
      {{}, true},
      {{{"Origin", "http://localhost:7777"}}, true},
      {{{"Origin", "http://127.0.0.1:7777"}}, true},
      {{{"Origin", "https://127.3.4.5"}}, true},
      {{{"Origin", "http://[::1]:9000"}}, true},
      {{{"Origin", "http://LOCALHOST:1"}}, true},
      {{{"Origin", "http://allowed.example:8080"}}, true},  // from KORVANE_ALLOWED_ORIGINS
      {{{"Origin", "http://evil.example"}}, false},
      {{{"Origin", "http://localhost.evil.example"}}, false},
      {{{"Origin", "http://allowed.example:8081"}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Origin", "file://"}}, false},
      {{{"Origin", "ftp://localhost"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://localhost:7777"}}, true},
      {{{"Sec-Fetch-Site", "none"}}, true},
      {{{"Host", "evil.example:7779"}}, false},
      {{{"Host", "localhost:7779"}}, true},
      {{{"Host", "[::1]:7779"}}, true},
      {{{"Host", "127.0.0.2"}}, true},
  };
  return cases;
}

std::string describe(const OriginCase& c) {
  std::string s;
  for (auto& [k, v] : c.headers) s += k + ": " + v + "; ";
  return s;
}

class WspOrigins : public WspFixture {
 protected:
  void SetUp() override { launch({{"KORVANE_ALLOWED_ORIGINS", "http://other.example, http://allowed.example:8080"}}); }
};

TEST_F(WspOrigins, RestRequests) {
  for (auto& c : origin_cases()) {
    auto a = rest("DELETE", {}, c.headers);
    auto body = json::parse(a.body);
    if (c.allowed) {
      EXPECT_EQ(a.status, 200) << describe(c);
      EXPECT_EQ(body["success"], true) << describe(c);
    } else {
      EXPECT_EQ(a.status, 403) << describe(c);
      EXPECT_EQ(body["success"], false) << describe(c);
      EXPECT_TRUE(body["message"].is_string()) << describe(c);
    }
  }
}

TEST_F(WspOrigins, RefusedPostOpensNothing) {
  int base = free_port_block(2);
  auto a = rest("POST", json{{"ui_port", base}, {"bkn_ports", {8801}}}.dump(), {{"Origin", "http://evil.example"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_TRUE(port_free(base));
  EXPECT_EQ(proxy_->log_count("Web socket running"), 0);
}

TEST_F(WspOrigins, CorsHeadersNameOnlyAllowedOrigins) {
  auto allowed = rest("DELETE", {}, {{"Origin", "http://localhost:7777"}});
  EXPECT_EQ(allowed.header("access-control-allow-origin"), "http://localhost:7777");
  auto none = rest("DELETE");
  EXPECT_EQ(none.header("access-control-allow-origin"), "");
  EXPECT_EQ(none.status, 200);

  auto preflight = rest("OPTIONS", {},
                        {{"Origin", "http://127.0.0.1:7777"},
                         {"Access-Control-Request-Method", "POST"},
                         {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "http://127.0.0.1:7777");
  EXPECT_NE(preflight.header("access-control-allow-methods").find("POST"), std::string::npos);
  EXPECT_NE(preflight.header("access-control-allow-methods").find("DELETE"), std::string::npos);
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "content-type");

  auto refused = rest("OPTIONS", {}, {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("access-control-allow-origin"), "");
}

TEST_F(WspOrigins, WebSocketUpgrades) {
  Backend backend;
  int base = free_port_block(2);
  auto ports = open(base, {backend.port()});
  ASSERT_EQ(ports.size(), 1u);
  for (auto& c : origin_cases()) {
    auto a = raw_upgrade(ports[0], c.headers);
    if (c.allowed) {
      EXPECT_EQ(a.status, 101) << describe(c);
    } else {
      EXPECT_EQ(a.status, 403) << describe(c);
      EXPECT_EQ(json::parse(a.body)["success"], false) << describe(c);
    }
  }
}

}  // namespace
}  // namespace korvane::test

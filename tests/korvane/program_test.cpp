// The staged korvane from outside: started from a copy of the staged tree, spoken to over real
// sockets, ended by signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/korvane_process.hpp"
#include "tests/support/net_namespace.hpp"
#include "tests/support/raw_peer.hpp"

namespace {
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

const fs::path DIST = KORVANE_DIST_DIR;

using korvane::test::KorvaneProcess;
using korvane::test::Ports;
using korvane::test::ProgramRun;
using korvane::test::read_ports;
using korvane::test::RunOptions;
using korvane::test::StagedTree;

// Ports from a start that differs per test process, so tests run side by side; the programs
// search upward from it anyway. Kept below the kernel's ephemeral range.
// Each test uses at most 16 ports from its start.
int port_base(int spread = 1250, int first = 10000) { return first + static_cast<int>(::getpid() % spread) * 16; }

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// The UI folder of a copy of the staged tree, so a test may patch main.js freely.
fs::path ui_of(const StagedTree& tree) { return tree.dir() / "ui" / "browser"; }

// A listening socket that holds a port for the length of a test.
class PortHolder {
 public:
  explicit PortHolder(int port) : acceptor_(io_) {
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
  }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_;
};

// korvane's log of its latest run in the tree (the proxy program logs beside it).
fs::path newest_log(const StagedTree& tree) {
  fs::path newest;
  for (auto& entry : fs::directory_iterator(tree.dir() / "logs")) {
    if (!entry.path().string().ends_with("_korvane.log")) continue;
    if (newest.empty() || entry.last_write_time() > fs::last_write_time(newest)) newest = entry.path();
  }
  return newest;
}

// A process that has ended but whose parent is gone may stay a zombie where nothing reaps
// orphans; it holds no port and runs no code, so it counts as ended.
bool process_alive(pid_t pid) {
  // Its output may close a moment before it has fully ended; its pidfd tells when it has.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, 5000);
    ::close(pidfd);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

bool port_accepts(int port) {
  net::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
  http::response<http::string_body> raw;
};

Answer request(int port, http::verb method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(10s);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [name, value] : headers) req.set(name, value);
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  Answer answer;
  http::read(stream, buffer, answer.raw);
  answer.status = static_cast<int>(answer.raw.result_int());
  answer.content_type = std::string(answer.raw[http::field::content_type]);
  answer.body = answer.raw.body();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return answer;
}

class WsClient {
 public:
  explicit WsClient(int port, std::string origin = {}) : ws_(io_) {
    beast::get_lowest_layer(ws_).expires_after(10s);
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    if (!origin.empty())
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
  }
  std::string exchange(const std::string& text, bool binary = false) {
    ws_.binary(binary);
    ws_.write(net::buffer(text));
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  bool last_was_text() const { return ws_.got_text(); }

 private:
  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
};

TEST(Program, CommandLineExits) {
  StagedTree tree(DIST, false);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> expected;  // texts in the output
  };
  const Case cases[] = {
      {{"--version"}, 0, {"Korvane v0.1.19"}},
      {{"--help"}, 0,
       {"usage: korvane", "Korvane Input Arguments", "-h, --help", "--version", "--skip_browser",
        "Open UI in default web browser", "--ip", "IP address for backend", "--port", "Port number for backend",
        "--debug_server", "Set to start server in debug mode", "{}"}},
      {{"-h"}, 0, {"usage: korvane"}},
      {{"application"}, 2, {"usage: korvane", "invalid choice"}},
      {{"--skip_browser", "anything"}, 2, {"usage: korvane", "invalid choice"}},
      {{"--no-such-option"}, 2, {"usage: korvane"}},
      {{"--port"}, 2, {"usage: korvane"}},
      // A value the option cannot take ends with the help and status 1.
      {{"--port", "http"}, 1, {"usage: korvane", "is not a whole number", "Port number for backend"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ProgramRun run(tree.dir() / "korvane", {c.args, {}, {}});
    EXPECT_EQ(run.wait_exit(), c.status);
    std::string out = run.output();
    for (auto& text : c.expected) EXPECT_NE(out.find(text), std::string::npos) << text << " missing in:\n" << out;
  }
  // Logging comes before the command line, so even these runs left their log files.
  bool found = false;
  for (auto& entry : fs::directory_iterator(tree.dir() / "logs"))
    found = found || std::regex_match(entry.path().filename().string(), std::regex(R"(\d{14}_korvane\.log)"));
  EXPECT_TRUE(found);
}

TEST(Program, PortsMoveUpPastTakenOnesAndMainJsCarriesThem) {
  StagedTree tree(DIST, false);
  const std::string original = read_file(ui_of(tree) / "main.js");
  // Two neighbouring ports held by this test, and the three after them free when korvane starts;
  // other tests may hold some near the base too.
  int base = port_base();
  std::unique_ptr<PortHolder> a, b;
  for (;; base += 5) {
    try {
      a = std::make_unique<PortHolder>(base);
      b = std::make_unique<PortHolder>(base + 1);
      for (int free_port = base + 2; free_port <= base + 4; ++free_port) PortHolder probe(free_port);
      break;
    } catch (const boost::system::system_error&) {
      a.reset();
      b.reset();
    }
  }
  KorvaneProcess korvane(tree, base);
  EXPECT_EQ(korvane.ports().http, base + 2);
  EXPECT_EQ(korvane.ports().demo, base + 3);
  EXPECT_EQ(korvane.ports().proxy, base + 4);
  EXPECT_TRUE(port_accepts(base + 3)) << "demonstration WebSocket";

  std::string expected = std::regex_replace(original, std::regex(R"(proxy_server_port:\d{4})"), "PROXY");
  expected = std::regex_replace(expected, std::regex(R"(server_port:\d{4})"), "server_port:" + std::to_string(base + 2));
  expected = std::regex_replace(expected, std::regex("PROXY"), "proxy_server_port:" + std::to_string(base + 4));
  EXPECT_EQ(read_file(ui_of(tree) / "main.js"), expected);
  // Ports of five digits cannot keep the four-digit form; korvane says so.
  EXPECT_NE(korvane.run().output().find("does not have four digits"), std::string::npos);

  // The log file is written out in full once korvane has ended.
  ::kill(korvane.run().pid(), SIGTERM);
  EXPECT_EQ(korvane.run().wait_exit(), 0);
  const std::string log = read_file(newest_log(tree));
  EXPECT_NE(log.find("DEBUG : Port " + std::to_string(base) + " is already in use"), std::string::npos);
  EXPECT_NE(log.find("DEBUG : Port " + std::to_string(base + 1) + " is already in use"), std::string::npos);
}

TEST(Program, SecondInstanceTakesTheNextPortsAndPatchesAgain) {
  StagedTree tree(DIST, false);
  // Four-digit ports here, the form main.js is shipped in.
  const int base = port_base(350, 4000);
  const std::string original = read_file(ui_of(tree) / "main.js");
  KorvaneProcess first(tree, base);
  const Ports p1 = first.ports();
  ASSERT_GE(p1.http, base);
  auto patched = [&](const Ports& p) {
    std::string text = std::regex_replace(original, std::regex(R"(proxy_server_port:\d{4})"), "PROXY");
    text = std::regex_replace(text, std::regex(R"(server_port:\d{4})"), "server_port:" + std::to_string(p.http));
    return std::regex_replace(text, std::regex("PROXY"), "proxy_server_port:" + std::to_string(p.proxy));
  };
  EXPECT_EQ(read_file(ui_of(tree) / "main.js"), patched(p1));

  KorvaneProcess second(tree, base);
  const Ports p2 = second.ports();
  EXPECT_GT(p2.http, p1.proxy);
  EXPECT_GT(p2.proxy, p2.http + 1);
  EXPECT_EQ(read_file(ui_of(tree) / "main.js"), patched(p2));
  EXPECT_EQ(request(p1.http, http::verb::get, "/korvane/api/version").status, 200);
  EXPECT_EQ(request(p2.http, http::verb::get, "/korvane/api/version").status, 200);
}

class Running : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new StagedTree(DIST, false);
    fs::create_symlink("/etc/hostname", ui_of(*tree_) / "leak.txt");
    fs::create_symlink("/etc", ui_of(*tree_) / "etc");
    fs::create_symlink(ui_of(*tree_) / "style.css", ui_of(*tree_) / "alias.css");
    korvane_ = new KorvaneProcess(*tree_, port_base());
    // The proxy listens a while after korvane says it started it, longer under the sanitizers.
    EXPECT_TRUE(korvane::test::wait_listening(korvane_->ports().proxy, std::chrono::seconds(20))) << "the proxy does not listen";
  }
  static void TearDownTestSuite() {
    delete korvane_;
    delete tree_;
  }
  static int port() { return korvane_->ports().http; }

  static StagedTree* tree_;
  static KorvaneProcess* korvane_;
};
StagedTree* Running::tree_ = nullptr;
KorvaneProcess* Running::korvane_ = nullptr;

TEST_F(Running, ServesUiFilesAndIndexForClientRoutes) {
  const std::string index = read_file(ui_of(*tree_) / "index.html");
  struct Case {
    const char* target;
    const char* content_type;
    std::string body;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", index},
      {"/index.html", "text/html; charset=utf-8", index},
      {"/devices", "text/html; charset=utf-8", index},
      {"/about", "text/html; charset=utf-8", index},
      {"/some/client/route?x=1", "text/html; charset=utf-8", index},
      {"/korvane/api/not-a-resource", "text/html; charset=utf-8", index},
      {"/main.js", "text/javascript; charset=utf-8", read_file(ui_of(*tree_) / "main.js")},
      {"/js/app.js", "text/javascript; charset=utf-8", read_file(ui_of(*tree_) / "js" / "app.js")},
      {"/style.css", "text/css; charset=utf-8", read_file(ui_of(*tree_) / "style.css")},
      {"/alias.css", "text/css; charset=utf-8", read_file(ui_of(*tree_) / "style.css")},
      {"/favicon.svg", "image/svg+xml", read_file(ui_of(*tree_) / "favicon.svg")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = request(port(), http::verb::get, c.target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, c.content_type);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST_F(Running, FoldersAndPathsLeadingOutAre404) {
  const char* targets[] = {
      "/js",
      "/js/",
      "/js/views",
      "/../korvane",
      "/js/../../../korvane",
      "/%2e%2e/%2e%2e/korvane",
      "/%2E%2E%2F%2E%2E%2Fkorvane",
      "/js%2f..%2f..%2f..%2fkorvane",
      "/js/..%2f..%2f..%2fkorvane",
      "/leak.txt",
      "/etc/hostname",
      "/etc",
      "/main.js%00",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    Answer a = request(port(), http::verb::get, target);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body.find("#!/"), std::string::npos);
  }
}

TEST_F(Running, VersionResourceAndOtherMethods) {
  Answer a = request(port(), http::verb::get, "/korvane/api/version");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, "{\"version\": \"0.1.19\"}\n");
  for (auto verb : {http::verb::post, http::verb::put, http::verb::delete_}) {
    SCOPED_TRACE(std::string(http::to_string(verb)));
    EXPECT_EQ(request(port(), verb, "/korvane/api/version").status, 405);
  }
  EXPECT_EQ(request(port(), http::verb::post, "/devices").status, 405);
}

TEST_F(Running, OriginPolicy) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* allow_origin;  // the Access-Control-Allow-Origin expected, or nullptr for none
  };
  const std::string own = "http://127.0.0.1:" + std::to_string(port());
  const Case cases[] = {
      {{}, 200, nullptr},
      {{{"Origin", own}}, 200, own.c_str()},
      {{{"Origin", "http://localhost:3000"}}, 200, "http://localhost:3000"},
      {{{"Origin", "http://evil.example"}}, 403, nullptr},
      {{{"Origin", "null"}}, 403, nullptr},
      {{{"Host", "evil.example"}}, 403, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no origin" : c.headers.front().second);
    Answer a = request(port(), http::verb::get, "/korvane/api/version", c.headers);
    EXPECT_EQ(a.status, c.status);
    auto allow = a.raw.find(http::field::access_control_allow_origin);
    if (c.allow_origin) {
      ASSERT_NE(allow, a.raw.end());
      EXPECT_EQ(allow->value(), c.allow_origin);
    } else if (c.status == 403) {
      EXPECT_EQ(allow, a.raw.end());
    }
  }
}

TEST_F(Running, DemonstrationWebSocketRepeatsEachText) {
  const int demo = korvane_->ports().demo;
  ASSERT_GT(demo, port());
  WsClient client(demo);
  const std::pair<std::string, std::string> cases[] = {
      {"hello", "\"Data recieved as:  hello!\""},
      {"", "\"Data recieved as:  !\""},
      {"{\"a\": \"b\\\\\"}", "\"Data recieved as:  {\\\"a\\\": \\\"b\\\\\\\\\\\"}!\""},
      {"tab\there", "\"Data recieved as:  tab\\there!\""},
  };
  for (const auto& [sent, expected] : cases) {
    SCOPED_TRACE(sent);
    EXPECT_EQ(client.exchange(sent), expected);
    EXPECT_TRUE(client.last_was_text());
  }
  WsClient other(demo, "http://127.0.0.1:" + std::to_string(port()));
  EXPECT_EQ(other.exchange("second"), "\"Data recieved as:  second!\"");
  EXPECT_EQ(client.exchange("first again"), "\"Data recieved as:  first again!\"");
  EXPECT_EQ(client.exchange("\x01\x02", true), "{\"error\": \"Only text messages are answered\"}");
  EXPECT_THROW(WsClient(demo, "http://evil.example"), boost::system::system_error);
}

TEST_F(Running, ProxyAnswersOnItsPort) {
  const int proxy = korvane_->ports().proxy;
  ASSERT_GT(proxy, port() + 1);
  Answer get = request(proxy, http::verb::get, "/wsp/api/open-websocket",
                       {{"Origin", "http://127.0.0.1:" + std::to_string(port())}});
  EXPECT_EQ(get.status, 405);
  Answer del = request(proxy, http::verb::delete_, "/wsp/api/open-websocket");
  EXPECT_EQ(del.status, 200);
  EXPECT_NE(del.body.find("Web sockets stopped"), std::string::npos);
}

TEST(Program, EndingKorvaneEndsTheProxy) {
  struct Case {
    const char* name;
    int signal;
    std::optional<int> status;
  };
  const Case cases[] = {
      {"Ctrl-C", SIGINT, 0},
      {"SIGTERM", SIGTERM, 0},
      {"SIGKILL", SIGKILL, -SIGKILL},
  };
  StagedTree tree(DIST, false);
  int start = port_base();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto korvane = std::make_unique<KorvaneProcess>(tree, start);
    const Ports ports = korvane->ports();
    start = ports.proxy + 1;
    const pid_t wsp = ports.proxy_pid;
    ASSERT_GT(wsp, 0);
    // The proxy announces itself in korvane's console once it listens.
    ASSERT_TRUE(korvane->run().wait_for("Starting HTTP server on http://127\\.0\\.0\\.1:" + std::to_string(ports.proxy)))
        << korvane->run().output();
    ASSERT_TRUE(port_accepts(ports.proxy));
    ::kill(korvane->run().pid(), c.signal);
    EXPECT_EQ(korvane->run().wait_exit(), c.status) << korvane->run().output();
    // The output pipe closes only once the proxy, which shares it, has ended too.
    EXPECT_FALSE(port_accepts(ports.http));
    EXPECT_FALSE(port_accepts(ports.proxy));
    EXPECT_FALSE(process_alive(wsp)) << "proxy process " << wsp << " still there";
  }
}

// A FIFO the fake browser writes its arguments to; held open for writing too, so reading waits
// for data instead of seeing an end.
class Fifo {
 public:
  explicit Fifo(const fs::path& file) {
    if (::mkfifo(file.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fd_ = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  ~Fifo() { ::close(fd_); }
  std::string read_line(std::chrono::milliseconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[512];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) line.append(buffer, static_cast<size_t>(n));
    }
    return line;
  }

 private:
  int fd_ = -1;
};

TEST(Program, BrowserStart) {
  StagedTree tree(DIST, false);
  const fs::path empty_path = tree.dir() / "empty-path";
  fs::create_directories(empty_path);
  Fifo opened(tree.dir() / "opened");
  const fs::path fake = tree.dir() / "fake-browser";
  write_file(fake, "#!/bin/sh\necho \"$@\" > " + (tree.dir() / "opened").string() + "\n");
  fs::permissions(fake, fs::perms::owner_all);
  struct Case {
    const char* name;
    bool skip_browser;
    std::vector<std::pair<std::string, std::string>> env;
    bool expect_opened;
    bool expect_note;
  };
  const Case cases[] = {
      {"KORVANE_BROWSER", false, {{"KORVANE_BROWSER", fake.string()}}, true, false},
      {"skipped", true, {{"KORVANE_BROWSER", fake.string()}}, false, false},
      {"none found", false, {{"KORVANE_BROWSER", "-"}, {"PATH", empty_path.string()}}, false, true},
      {"named one missing", false, {{"KORVANE_BROWSER", "/nonexistent/browser"}}, false, true},
  };
  int start = port_base();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == std::string("none found") && fs::exists("/usr/bin/google-chrome")) continue;
    RunOptions options{{"--port", std::to_string(start)}, c.env, {}};
    if (c.skip_browser) options.args.push_back("--skip_browser");
    ProgramRun run(tree.dir() / "korvane", options);
    auto ports = read_ports(run);
    ASSERT_TRUE(ports) << run.output();
    start = ports->proxy + 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(ports->http);
    if (c.expect_opened) {
      EXPECT_EQ(opened.read_line(10s), url + "\n");
    } else {
      // Well past the one second after which the browser would be started.
      EXPECT_EQ(opened.read_line(1500ms), "");
    }
    if (c.expect_note) {
      EXPECT_TRUE(run.wait_for("-- Open Chrome and enter URL '" + url + "'  --", 10s)) << run.output();
      const std::string out = run.output();
      EXPECT_NE(out.find(": \n  ----------------------- NOTE ---------------------------"), std::string::npos);
      EXPECT_NE(out.find("  -- Chrome wasn't found in the expected path.          --"), std::string::npos);
      EXPECT_NE(out.find("  --------------------------------------------------------\n"), std::string::npos);
    } else {
      EXPECT_EQ(run.output().find("NOTE"), std::string::npos);
    }
    if (c.skip_browser) {
      EXPECT_EQ(run.output().find("Starting UI ..."), std::string::npos);
    } else {
      EXPECT_TRUE(run.wait_for("Starting UI \\.\\.\\.", 5s));
    }
    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0);
  }
}

TEST(Program, ServerModesAndAddresses) {
  StagedTree tree(DIST, false);
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{}},
      {{"--debug_server"}},
      {{"--ip", "0.0.0.0"}},
      {{"--ip", "127.0.0.1", "--debug_server"}},
  };
  int start = port_base();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "production" : c.args.front() + " " + c.args.back());
    KorvaneProcess korvane(tree, start, {}, RunOptions{c.args, {}, {}});
    const Ports& ports = korvane.ports();
    start = ports.proxy + 1;
    EXPECT_EQ(request(ports.http, http::verb::get, "/korvane/api/version").body, "{\"version\": \"0.1.19\"}\n");
    EXPECT_EQ(request(ports.http, http::verb::get, "/devices").status, 200);
    EXPECT_EQ(request(ports.http, http::verb::get, "/js").status, 404);
    EXPECT_EQ(WsClient(ports.demo).exchange("mode"), "\"Data recieved as:  mode!\"");
    ::kill(korvane.run().pid(), SIGINT);
    EXPECT_EQ(korvane.run().wait_exit(), 0);
  }
  ProgramRun bad(tree.dir() / "korvane", {{"--skip_browser", "--ip", "not-an-address", "--port", std::to_string(start)}, {}, {}});
  EXPECT_EQ(bad.wait_exit(), 1);
  EXPECT_NE(bad.output().find("not-an-address"), std::string::npos) << bad.output();
}

TEST(Program, MainJsThatCannotBeWrittenIsReportedAndStartGoesOn) {
  if (::geteuid() != 0 && ::access("/", W_OK) == 0) GTEST_SKIP() << "cannot make a file unwritable here";
  StagedTree tree(DIST, false);
  const fs::path main_js = ui_of(tree) / "main.js";
  const std::string original = read_file(main_js);
  RunOptions options;
  if (::geteuid() == 0) {
    // root writes anything; run as nobody over a tree nobody owns, except main.js.
    const uid_t nobody = 65534;
    for (auto& entry : fs::recursive_directory_iterator(tree.dir())) ::lchown(entry.path().c_str(), nobody, nobody);
    ::chown(tree.dir().c_str(), nobody, nobody);
    ::chown(main_js.c_str(), 0, 0);
    options.run_as = std::make_pair(nobody, static_cast<gid_t>(nobody));
  }
  fs::permissions(main_js, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  KorvaneProcess korvane(tree, port_base(), {}, options);
  EXPECT_NE(korvane.run().output().find("Cannot write " + main_js.string()), std::string::npos) << korvane.run().output();
  EXPECT_EQ(read_file(main_js), original);
  EXPECT_EQ(request(korvane.ports().http, http::verb::get, "/korvane/api/version").status, 200);
}

TEST(Program, MissingProxyEndsStartUpWithStatus1) {
  StagedTree tree(DIST, false);
  fs::remove(tree.dir() / "korvane_wsp");
  const std::string original = read_file(ui_of(tree) / "main.js");
  ProgramRun run(tree.dir() / "korvane", {{"--skip_browser", "--port", std::to_string(port_base())}, {}, {}});
  EXPECT_EQ(run.wait_exit(), 1);
  EXPECT_NE(run.output().find("korvane_wsp"), std::string::npos) << run.output();
  EXPECT_EQ(read_file(ui_of(tree) / "main.js"), original);
}

// ---- the lab network ---------------------------------------------------------------------------

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request to address:port from wherever the calling thread's network is; `host` is the Host
// header (none when empty). Nothing when the connection is refused.
std::optional<Answer> request_at(const std::string& address, int port, http::verb method, const std::string& target,
                                 const std::string& host, const HeaderList& headers = {}, const std::string& body = {}) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(10s);
  beast::error_code ec;
  stream.connect(tcp::endpoint(net::ip::make_address(address), static_cast<unsigned short>(port)), ec);
  if (ec) return std::nullopt;
  http::request<http::string_body> req{method, target, 11};
  if (!host.empty()) req.set(http::field::host, host);
  for (auto& [name, value] : headers) req.insert(name, value);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  Answer answer;
  http::read(stream, buffer, answer.raw);
  answer.status = static_cast<int>(answer.raw.result_int());
  answer.body = answer.raw.body();
  return answer;
}

// A WebSocket exchange of one text through address:port, or the error that ended it.
std::string ws_exchange_at(const std::string& address, int port, const std::string& origin, const std::string& text) {
  try {
    net::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).expires_after(10s);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address(address), static_cast<unsigned short>(port)));
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    ws.handshake(address + ":" + std::to_string(port), "/");
    ws.write(net::buffer(text));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(Program, LabNetworkIsServedWithAWildcardAddressOnly) {
  std::string why;
  auto lan = korvane::test::NetNamespace::create(&why);
  if (!lan) GTEST_SKIP() << "No second network on this machine (" << why << "); the lab network is not tested";
  StagedTree tree(DIST, false);
  const std::string us = lan->host_address();
  int start = port_base();
  auto version = [&](int port, const std::string& host, const HeaderList& headers = {}) {
    return lan->run_inside([&] { return request_at(us, port, http::verb::get, "/korvane/api/version", host, headers); });
  };
  const std::string warning = "are reachable without authentication on";

  {
    SCOPED_TRACE("default address");
    KorvaneProcess korvane(tree, start);
    const Ports p = korvane.ports();
    start = p.proxy + 1;
    EXPECT_FALSE(version(p.http, us + ":" + std::to_string(p.http)));
    EXPECT_FALSE(version(p.proxy, us + ":" + std::to_string(p.proxy)));
    EXPECT_EQ(korvane.run().output().find(warning), std::string::npos);
    ::kill(korvane.run().pid(), SIGINT);
    EXPECT_EQ(korvane.run().wait_exit(), 0);
  }
  {
    SCOPED_TRACE("--ip 0.0.0.0");
    KorvaneProcess korvane(tree, start, {}, RunOptions{{"--ip", "0.0.0.0"}, {}, {}});
    const Ports p = korvane.ports();
    start = p.proxy + 1;
    const std::string http_host = us + ":" + std::to_string(p.http);
    const std::string page = "http://" + http_host;
    const std::string out = korvane.run().output();
    EXPECT_NE(out.find(warning), std::string::npos) << out;
    EXPECT_NE(out.find(page), std::string::npos) << out;

    struct Case {
      std::string host;
      HeaderList headers;
      int status;
    };
    const Case cases[] = {
        {http_host, {}, 200},
        {http_host, {{"Origin", page}}, 200},
        {"", {}, 200},
        {"evil.example:" + std::to_string(p.http), {}, 403},
        {lan->peer_address() + ":" + std::to_string(p.http), {}, 403},
        {http_host, {{"Origin", "http://evil.example"}}, 403},
        {http_host, {{"Origin", "http://" + lan->peer_address() + ":8080"}}, 403},
        {http_host, {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"[::1]:1@evil", {}, 400},
        {http_host, {{"Host", http_host}}, 400},
        {us + ":99999", {}, 400},
        {http_host, {{"Origin", page}, {"Origin", page}}, 400},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.host + (c.headers.empty() ? "" : " " + c.headers.front().first + ": " + c.headers.front().second));
      auto a = version(p.http, c.host, c.headers);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, c.status) << a->body;
      if (c.status == 200) {
        EXPECT_EQ(a->body, "{\"version\": \"0.1.19\"}\n");
      }
    }

    // The proxy program listens on the lab address too, and its proxies relay from there: here to
    // the demonstration WebSocket, which answers every text.
    const std::string proxy_host = us + ":" + std::to_string(p.proxy);
    const int ui_port = p.proxy + 2;
    auto opened = lan->run_inside([&] {
      return request_at(us, p.proxy, http::verb::post, "/wsp/api/open-websocket", proxy_host, {{"Origin", page}},
                        "{\"ui_port\": " + std::to_string(ui_port) + ", \"bkn_ports\": [" + std::to_string(p.demo) + "]}");
    });
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, 200) << opened->body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(opened->body, m, std::regex(R"("data": \[(\d+)\])"))) << opened->body;
    const int relay = std::stoi(m[1]);
    EXPECT_EQ(lan->run_inside([&] { return ws_exchange_at(us, relay, page, "from the lab"); }),
              "\"Data recieved as:  from the lab!\"");
    EXPECT_NE(lan->run_inside([&] { return ws_exchange_at(us, relay, "http://evil.example", "x"); }).rfind("error", 0),
              std::string::npos);
    auto foreign = lan->run_inside(
        [&] { return request_at(us, p.proxy, http::verb::delete_, "/wsp/api/open-websocket", "evil.example"); });
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    ::kill(korvane.run().pid(), SIGINT);
    EXPECT_EQ(korvane.run().wait_exit(), 0);
  }
  {
    SCOPED_TRACE("--ip of the lab address");
    KorvaneProcess korvane(tree, start, {}, RunOptions{{"--ip", us}, {}, {}});
    const Ports p = korvane.ports();
    EXPECT_NE(korvane.run().output().find(warning), std::string::npos);
    auto own = version(p.http, us + ":" + std::to_string(p.http));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
    auto other = version(p.http, lan->peer_address() + ":" + std::to_string(p.http));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 403);
    ::kill(korvane.run().pid(), SIGINT);
    EXPECT_EQ(korvane.run().wait_exit(), 0);
  }
}

}  // namespace

// The staged korvane and its proxy under the attacks a program on the same machine can make: a
// request that made the HTTP reader throw, malformed and oversized requests, large bodies sent
// many at once, a WebSocket client that never reads, more connections than the cap, descriptors
// running out, and the proxy child dying. After each, a normal client is still answered and the
// resident memory (from /proc) stays within a generous bound.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "tests/support/korvane_process.hpp"
#include "tests/support/raw_peer.hpp"

using namespace std::chrono_literals;
using korvane::test::KorvaneProcess;
using korvane::test::raw_exchange;
using korvane::test::rss_kib;
using korvane::test::StagedTree;
using korvane::test::status_of;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace net = boost::asio;

// The two tests that measure the programs' memory and descriptor use run on the plain build only.
using korvane::test::kUnderAddressSanitizer;

namespace {

using korvane::test::Ports;

// The ports korvane reported, once the demonstration WebSocket and the proxy listen on theirs.
Ports ports_of(KorvaneProcess& k) {
  const Ports p = k.ports();
  // A port that is not above 0 is skipped without waiting; a test that needs such a server asserts
  // its port itself.
  if (p.demo > 0) {
    EXPECT_TRUE(korvane::test::wait_listening(p.demo, 20s)) << "the demonstration WebSocket does not listen";
  }
  if (p.proxy > 0) {
    EXPECT_TRUE(korvane::test::wait_listening(p.proxy, 20s)) << "the proxy does not listen";
  }
  return p;
}

// Connection: close asks the server to end the connection after its answer, so a reader that waits
// for the end is not held up by keep-alive.
std::string get(const std::string& target, int port) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

int version_status(int port) { return status_of(raw_exchange(port, get("/korvane/api/version", port))); }
// A DELETE without a body serves as the sign of life for the proxy: the tests expect 200 from it
// although they have opened no WebSocket through it.
int proxy_status(int port) {
  return status_of(raw_exchange(port, "DELETE /wsp/api/open-websocket HTTP/1.1\r\nHost: 127.0.0.1:" +
                                          std::to_string(port) + "\r\nConnection: close\r\n\r\n"));
}

// Each call opens its own connection, so it shows that the server still accepts clients as well as
// that it answers. The calls without an error code throw on failure, which fails the calling test.
std::string demo_exchange(int port, const std::string& text) {
  net::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).expires_after(20s);
  beast::get_lowest_layer(ws).connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  ws.write(net::buffer(text));
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

// CPU seconds `pid` has used, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold blanks or a closing parenthesis, so
  // the fields are counted from the last one.
  auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // The counter follows the field numbers of the stat file. Skipping the parenthesis and its blank
  // leaves field 3 as the first, and fields 14 and 15 are user and system time.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  // Both times are in clock ticks: at 100 ticks a second, 120 + 30 ticks make 1.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One korvane serves the tests of this suite, so each test must leave it able to answer: limits
// restored, held connections closed. The ports are read once at the start, which means proxy_pid
// names the first proxy only and is out of date after the test that kills it.
class Hardening : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new StagedTree(KORVANE_DIST_DIR, false);
    // The tree must exist before the process that is started from it, and the ports can be asked
    // for only once that process runs.
    korvane_ = new KorvaneProcess(*tree_, korvane::test::start_port_for_this_process(30000, 3000));
    ports_ = ports_of(*korvane_);
  }
  static void TearDownTestSuite() {
    // The process goes before the tree it runs from. Both pointers start as null, so deleting them
    // is harmless if the setup stopped early.
    delete korvane_;
    delete tree_;
  }
  static StagedTree* tree_;
  static KorvaneProcess* korvane_;
  static Ports ports_;
};
StagedTree* Hardening::tree_ = nullptr;
KorvaneProcess* Hardening::korvane_ = nullptr;
Ports Hardening::ports_;

}  // namespace

TEST_F(Hardening, AnOversizedTrailerIsRefusedAndEveryServerGoesOn) {
  // Without these checks the cases below could be sent to a port that no server opened.
  ASSERT_GT(ports_.demo, 0);
  ASSERT_GT(ports_.proxy, 0);
  struct Case {
    const char* server;
    int port;
    std::string request;
    int status;  // the UI's GET takes no body, so it is answered without reading one
  };
  const Case cases[] = {
      {"HTTP", ports_.http, korvane::test::oversized_trailer_request(), 200},
      {"demonstration WebSocket", ports_.demo, korvane::test::oversized_trailer_request(), 431},
      {"proxy", ports_.proxy, korvane::test::oversized_trailer_request("/wsp/api/open-websocket", "POST"), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    // More such requests than any server has I/O threads.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(status_of(raw_exchange(c.port, c.request)), c.status);
  }
  EXPECT_EQ(version_status(ports_.http), 200);
  // The answer is a JSON string, so the quotation marks belong to it, and its spelling is compared
  // byte for byte.
  EXPECT_EQ(demo_exchange(ports_.demo, "hello"), "\"Data recieved as:  hello!\"");
  EXPECT_EQ(proxy_status(ports_.proxy), 200);
}

TEST_F(Hardening, MalformedRequestsAreAnswered) {
  struct Case {
    const char* name;
    int port;
    std::string request;
    int status;
  };
  // The cases reuse a valid Host line so that the one intended defect decides the status.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(ports_.http) + "\r\n";
  const std::string proxy_post = "POST /wsp/api/open-websocket HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ports_.proxy) + "\r\n";
  // The two 100 MB cases send only the header with the length 104857600 and no body. Their answers
  // must therefore come from the method or the declared length, since a server that waited for the
  // body would not answer.
  const Case cases[] = {
      {"not HTTP", ports_.http, "HELLO THERE\r\n\r\n", 400},
      {"bad version", ports_.http, "GET / HTTP/9\r\n" + host + "\r\n", 400},
      {"blank in a field name", ports_.http, "GET / HTTP/1.1\r\n" + host + "X Y: z\r\n\r\n", 400},
      {"header of 1 MB", ports_.http, "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n", 431},
      {"two lengths", ports_.http, "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"100 MB body for a resource that takes none", ports_.http,
       "POST /korvane/api/version HTTP/1.1\r\n" + host + "Content-Length: 104857600\r\n\r\n", 405},
      {"bad chunk size", ports_.proxy, proxy_post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"100 MB body for the proxy", ports_.proxy, proxy_post + "Content-Length: 104857600\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(raw_exchange(c.port, c.request)), c.status);
  }
  EXPECT_EQ(version_status(ports_.http), 200);
  EXPECT_EQ(proxy_status(ports_.proxy), 200);
}

TEST_F(Hardening, LargeBodiesAreRefusedBeforeTheyAreRead) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "measures the plain build's memory and descriptors";
  const pid_t pid = korvane_->pid();
  const long before = rss_kib(pid);
  // 40 bodies of 15 MiB come to 600 MiB, far above the 64 MiB of growth allowed below, so keeping
  // even five of them would fail the test.
  const std::string body(15 * 1024 * 1024, '[');
  std::vector<std::future<int>> posts;
  // The async policy gives each post its own thread; the default policy could put them off and run
  // them one after another. The lambdas hold body by reference, which works because it outlives
  // the futures.
  for (int i = 0; i < 40; ++i)
    posts.push_back(std::async(std::launch::async, [&] {
      int fd = korvane::test::connect_loopback(ports_.http);
      korvane::test::send_all(fd, "POST /korvane/api/available-devices HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(ports_.http) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n");
      korvane::test::send_all(fd, body);  // may fail once the server has answered and closed
      // The answer is read even if sending the body failed, because a refusal may come while the
      // body is still under way.
      int status = status_of(korvane::test::read_until_closed(fd));
      ::close(fd);
      return status;
    }));
  // Which refusal arrives is left open; only success would be wrong.
  for (auto& p : posts) EXPECT_NE(p.get(), 200);
  const long after = rss_kib(pid);
  EXPECT_LT(after - before, 64 * 1024) << "RSS from " << before << " KiB to " << after << " KiB";
  EXPECT_EQ(version_status(ports_.http), 200);
}

// The client keeps sending and never reads, so the echoed answers pile up on the server's side
// until it gives the client up.
TEST_F(Hardening, ADemonstrationClientThatDoesNotReadIsClosed) {
  const pid_t pid = korvane_->pid();
  const long before = rss_kib(pid);
  {
    net::io_context io;
    beast::websocket::stream<net::ip::tcp::socket> ws(io);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(ports_.demo)});
    // A small receive buffer keeps the client's own kernel from taking in much of the answers, so
    // the backlog reaches the server sooner.
    ws.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
    ws.handshake("127.0.0.1:" + std::to_string(ports_.demo), "/");
    const std::string text(1000 * 1000, 'x');
    beast::error_code ec;
    // The loop normally ends early with an error, once the server has closed the connection.
    // Running through all 400 writes of 1,000,000 bytes means that it never did.
    for (int i = 0; i < 400 && !ec; ++i) ws.write(net::buffer(text), ec);
    EXPECT_TRUE(ec) << "400 MB of answers were taken for a client that reads nothing";
    EXPECT_TRUE(korvane_->wait_for("WebSocket client .* fell behind by more than \\d+ bytes", 20s));
  }
  // The client's stream is already destroyed here, so the figure shows what the server still holds
  // after the connection has gone.
  const long after = rss_kib(pid);
  EXPECT_LT(after - before, 100 * 1024) << "RSS from " << before << " KiB to " << after << " KiB";
  EXPECT_EQ(demo_exchange(ports_.demo, "still there"), "\"Data recieved as:  still there!\"");
}

TEST_F(Hardening, ConnectionsAboveTheCapAreAnswered503) {
  std::vector<int> held;
  // These connections send nothing; they only take up places.
  for (int i = 0; i < 300; ++i) held.push_back(korvane::test::connect_loopback(ports_.http));
  // The cap counts connections the server has taken; the last ones are refused.
  int refused = 0;
  for (int i = 0; i < 10; ++i)
    if (status_of(raw_exchange(ports_.http, get("/korvane/api/version", ports_.http))) == 503) ++refused;
  // One refusal is enough, because how many of the held connections the server has taken by now
  // depends on timing.
  EXPECT_GT(refused, 0);
  for (int fd : held) ::close(fd);
  bool answered = false;
  // The server notices the closed connections with some delay, so a 503 is still possible at
  // first. The loop allows 100 pauses of 100 ms, about 10 s.
  for (int i = 0; i < 100 && !answered; ++i) {
    answered = version_status(ports_.http) == 200;
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered);
}

TEST_F(Hardening, RunningOutOfDescriptorsPausesAcceptingWithoutSpinning) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "measures the plain build's memory and descriptors";
  const pid_t pid = korvane_->pid();
  int open_now = 0;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++open_now;
  }
  rlimit old{};
  // With no new limit given, prlimit only reads the current one, which is kept to be put back
  // later.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit tight = old;
  // Lowering the limit closes nothing that is open; it only stops new descriptors. With 30 open
  // and no gaps in their numbers, the limit of 34 leaves room for four, far fewer than the 20
  // connections below.
  tight.rlim_cur = static_cast<rlim_t>(open_now + 4);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> held;
  // The kernel completes these connections in the listening queue, so connecting can succeed even
  // when the server has no descriptor left to accept them.
  for (int i = 0; i < 20; ++i) held.push_back(korvane::test::connect_loopback(ports_.http));
  EXPECT_TRUE(korvane_->wait_for("HTTP server on port \\d+ cannot accept connections", 20s));
  // The measurement starts after the message, when the server is known to have hit the limit. A
  // loop that retried accept at once would use close to 2 s of CPU in the 2 s pause; the bound is
  // half of that.
  const double cpu_before = cpu_seconds(pid);
  std::this_thread::sleep_for(2s);
  const double used = cpu_seconds(pid) - cpu_before;
  EXPECT_LT(used, 1.0) << "korvane used " << used << " s of CPU in 2 s while out of descriptors";
  // The limit goes back before anything else, since the later tests use the same process. Only the
  // soft limit was changed, and raising it again up to the hard one needs no privilege.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  for (int fd : held) ::close(fd);
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    answered = version_status(ports_.http) == 200;
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered);
}

TEST_F(Hardening, LogFilesAreTheOwnersAlone) {
  const fs::path logs = tree_->dir() / "logs";
  struct stat st{};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  // The mask leaves the permission bits and removes the file type, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (auto& e : fs::directory_iterator(logs)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    ++files;
  }
  // An empty directory would pass the loop without a single check, so the number of files is
  // checked too.
  EXPECT_GE(files, 2);  // korvane's and the proxy's
}

TEST_F(Hardening, AProxyThatDiesIsStartedAgainOnItsPort) {
  // This must stop the test: kill with process number 0 would signal the test's own process group.
  ASSERT_GT(ports_.proxy_pid, 0);
  ASSERT_EQ(proxy_status(ports_.proxy), 200);
  ::kill(ports_.proxy_pid, SIGKILL);
  // The pattern holds the number of the killed process, so the end of some other process cannot
  // match.
  auto ended = korvane_->wait_for("The proxy program \\(process " + std::to_string(ports_.proxy_pid) +
                                      "\\) ended with signal 9",
                                  20s);
  EXPECT_TRUE(ended) << korvane_->output();
  auto again = korvane_->wait_for("The proxy program runs again as process (\\d+)", 30s);
  ASSERT_TRUE(again) << korvane_->output();
  bool answered = false;
  // The new process may run before it listens. A refused connection then throws, which counts as
  // not answered yet, and the loop tries again for about 20 s on the port the first proxy had.
  for (int i = 0; i < 200 && !answered; ++i) {
    try {
      answered = proxy_status(ports_.proxy) == 200;
    } catch (const std::exception&) {
    }
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered);
}

// This test has a tree of its own, because the old files must be in place before korvane starts.
TEST(ProgramLogs, OldFilesAreBoundedAcrossStarts) {
  StagedTree tree(KORVANE_DIST_DIR, false);
  const fs::path logs = tree.dir() / "logs";
  fs::create_directories(logs);
  for (int i = 0; i < 30; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "01%02d2020000000_korvane.log", i % 28 + 1);
    // The day repeats after 28 files, so the last two get a suffix to stay distinct: number 28 is
    // day 01 with .1 and number 29 is day 02 with .2.
    fs::path file = logs / (std::string(name) + (i >= 28 ? "." + std::to_string(i - 27) : ""));
    std::ofstream(file) << "old\n";
    // The ages run from 40 days for the first file down to 11 days for the last, so the files have
    // a clear order by time.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * (40 - i)));
  }
  std::ofstream(logs / "notes.txt") << "not a log";
  {
    // Starting the program is all that is needed; the block ends its object before the files are
    // counted.
    KorvaneProcess k(tree, korvane::test::start_port_for_this_process(34000, 3000));
  }
  int korvane_logs = 0;
  for (auto& e : fs::directory_iterator(logs))
    if (e.path().filename().string().find("_korvane.log") != std::string::npos) ++korvane_logs;
  // The search finds the name anywhere, so suffixed files count as well. Of the 30 files laid out,
  // at least ten must be gone, while notes.txt must stay because its name is not that of a log.
  EXPECT_EQ(korvane_logs, 20);
  EXPECT_TRUE(fs::exists(logs / "notes.txt"));
}

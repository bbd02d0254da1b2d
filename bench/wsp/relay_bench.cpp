// Relay throughput and added latency of one korvane_wsp proxy, each measured in the same run
// against a direct connection to the same backend and against the Node.js peer
// (bench/wsp/node_relay.js on the npm `ws` package of bench/wsp/node_modules, installed by
// scripts/install-deps; another folder may be given, and the peer is left out without one).
// Throughput is timed in `--pairs` turns of the direct client and then the proxy (3 by default),
// and the proxy's share of the direct rate is the median of the turns' ratios.
//
//   wsp_relay_bench [--messages N] [--pairs N] [--rate PER_SECOND] [--seconds S] [--node-modules DIR]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

extern char** environ;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// About 250 bytes, as a board's node message; even sequence numbers are connection-monitor reports.
std::string node_message(long seq, std::int64_t t) {
  int event_type = seq % 2 == 0 ? 18 : 5;
  char buf[512];
  int n = std::snprintf(buf, sizeof buf,
                        R"({"node_comport": "/dev/ttyACM0", "message": {"originator": "Nwp", "type": "Event", )"
                        R"("subsystem": "RTLS", "command": "RTLS_EVT_NWP", "payload": {"event_type": %d, )"
                        R"("connHandle": 1, "rssi": -57, "channel": 12, "seq": %ld, "t": %lld, )"
                        R"("data": "01:02:03:04:05:06"}}})",
                        event_type, seq, static_cast<long long>(t));
  return std::string(buf, static_cast<size_t>(n));
}

std::int64_t stamp_of(const std::string& text) {
  auto p = text.find("\"t\": ");
  return p == std::string::npos ? 0 : std::atoll(text.c_str() + p + 5);
}

int free_port() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// An unmasked text frame, as a server sends it.
void append_frame(std::string& out, const std::string& payload) {
  out += static_cast<char>(0x81);
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else {
    out += static_cast<char>(126);
    out += static_cast<char>((payload.size() >> 8) & 0xff);
    out += static_cast<char>(payload.size() & 0xff);
  }
  out += payload;
}

// The backend: for each connection, waits for the client's command, then sends.
//   "blast N"      N messages as fast as it can
//   "paced R S"    R messages per second for S seconds
// and finally the text "\"end\"".
class Backend {
 public:
  Backend() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Backend() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void run() {
    for (;;) {
      tcp::socket s(io_);
      beast::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      std::thread([sock = std::move(s)]() mutable { serve(std::move(sock)); }).detach();
    }
  }
  static void serve(tcp::socket socket) {
    try {
      socket.set_option(tcp::no_delay(true));
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept();
      beast::flat_buffer buffer;
      ws.read(buffer);
      std::string command = beast::buffers_to_string(buffer.data());
      ws.text(true);
      if (command.rfind("blast ", 0) == 0) {
        // Frames built here and written 64 at a time, so the backend is not what limits the rate.
        long n = std::atol(command.c_str() + 6);
        std::string batch;
        for (long i = 0; i < n; ++i) {
          append_frame(batch, node_message(i, 0));
          if (i % 64 == 63 || i + 1 == n) {
            net::write(ws.next_layer(), net::buffer(batch));
            batch.clear();
          }
        }
      } else if (command.rfind("paced ", 0) == 0) {
        double rate = 0, seconds = 0;
        std::sscanf(command.c_str() + 6, "%lf %lf", &rate, &seconds);
        long n = static_cast<long>(rate * seconds);
        auto start = Clock::now();
        for (long i = 0; i < n; ++i) {
          std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<long long>(i * 1e9 / rate)));
          ws.write(net::buffer(node_message(i, now_ns())));
        }
      }
      ws.write(net::buffer(std::string("\"end\"")));
      buffer.clear();
      beast::error_code ec;
      ws.read(buffer, ec);  // until the client closes
    } catch (const std::exception&) {
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Run {
  long received = 0;
  double seconds = 0;
  std::vector<double> latencies_us;
  // Why the connection ended before "end", when it did (a proxy closes a client that falls more
  // than 4 MiB behind with 1008).
  std::string ended_early;
};

// Connects to `port`, sends the command and reads until "end".
Run client_run(int port, const std::string& command, bool latency) {
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  for (int attempt = 0;; ++attempt) {
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (!ec) break;
    if (attempt > 100) throw beast::system_error(ec);
    ws.next_layer().close();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  Run r;
  auto start = Clock::now();
  ws.write(net::buffer(command));
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code read_error;
    ws.read(buffer, read_error);
    if (read_error) {
      r.ended_early = read_error.message() + " (close code " + std::to_string(ws.reason().code) + ")";
      r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      return r;
    }
    auto t = now_ns();
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (text == "\"end\"") break;
    ++r.received;
    if (latency) r.latencies_us.push_back((t - stamp_of(text)) / 1000.0);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
  return r;
}

// Waits until something listens on `port`, at most `patience`.
bool wait_for_listener(int port, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    net::io_context io;
    tcp::socket s(io);
    beast::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (!ec) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits until the proxy has compressed every log file it rolled over (none is left as
// NAME.pendingN), at most `patience`: that work belongs to the run that logged it, not the next.
void wait_for_compression(const std::filesystem::path& logs, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    bool pending = false;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(logs, ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      pending = pending || it->path().filename().string().find(".pending") != std::string::npos;
    if (!pending || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string http_post(int port, const std::string& body) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req(http::verb::post, "/wsp/api/open-websocket", 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(stream, b, res);
  return res.body();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

void print_throughput(const char* name, const Run& r, long sent) {
  std::printf("  %-22s %9ld backend messages in %6.3f s = %9.0f msg/s (%ld reached the UI)\n", name, sent, r.seconds,
              static_cast<double>(sent) / r.seconds, r.received);
}

void print_latency(const char* name, const Run& r) {
  std::printf("  %-22s p50 %7.1f us  p99 %7.1f us  p99.9 %7.1f us  max %8.1f us  (%zu samples)\n", name,
              percentile(r.latencies_us, 50), percentile(r.latencies_us, 99), percentile(r.latencies_us, 99.9),
              percentile(r.latencies_us, 100), r.latencies_us.size());
}

}  // namespace

int main(int argc, char** argv) {
  long messages = 1000000;
  double rate = 5000, seconds = 5;
  int pairs = 3;
  std::string node_modules;
  if (std::filesystem::exists(std::filesystem::path(KORVANE_BENCH_DIR) / "node_modules" / "ws"))
    node_modules = (std::filesystem::path(KORVANE_BENCH_DIR) / "node_modules").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--messages") messages = std::atol(argv[i + 1]);
    else if (k == "--rate") rate = std::atof(argv[i + 1]);
    else if (k == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (k == "--node-modules") node_modules = argv[i + 1];
    else if (k == "--pairs") pairs = std::max(1, std::atoi(argv[i + 1]));
  }
  std::signal(SIGPIPE, SIG_IGN);

  // A copy of the staged program in a folder of its own: its log of every relayed message goes
  // there and is removed afterwards.
  auto folder = std::filesystem::temp_directory_path() / ("korvane_wsp_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(std::filesystem::path(KORVANE_DIST_DIR) / "korvane_wsp", folder / "korvane_wsp");

  Backend backend;
  int rest = free_port();
  pid_t wsp = spawn({(folder / "korvane_wsp").string(), "--proxy_port=" + std::to_string(rest)});
  int ui = free_port();
  std::string answer;
  for (int attempt = 0; attempt < 100 && answer.empty(); ++attempt) {
    try {
      answer = http_post(rest, R"({"ui_port": )" + std::to_string(ui) + R"(, "bkn_ports": [)" + std::to_string(backend.port()) + "]}");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  auto colon = answer.find('[');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "could not open a proxy: %s\n", answer.c_str());
    stop(wsp);
    return 1;
  }
  ui = std::atoi(answer.c_str() + colon + 1);

  std::optional<pid_t> node;
  int node_ui = 0;
  if (!node_modules.empty()) {
    node_ui = free_port();
    node = spawn({"node", std::string(KORVANE_BENCH_DIR) + "/node_relay.js", std::to_string(node_ui), std::to_string(backend.port())},
                 {"NODE_PATH=" + node_modules});
    // Node's start-up takes a good part of a core for a while: it must be over before the direct
    // client is timed on the same cores.
    if (!wait_for_listener(node_ui, std::chrono::seconds(30))) std::fprintf(stderr, "the node ws relay did not start listening\n");
  }

  std::printf("Relay of %ld node messages of ~%zu bytes, half of them connection-monitor reports\n", messages,
              node_message(0, now_ns()).size());
  std::printf("throughput\n");
  auto blast = "blast " + std::to_string(messages);
  // The direct client and the proxy take turns, pair by pair: on a shared machine the speed of the
  // cores drifts from second to second, and the median of the pairs' ratios holds a slow second
  // against neither side.
  std::vector<double> ratios, proxied_seconds;
  int ended_early = 0;
  for (int pair = 0; pair < pairs; ++pair) {
    auto direct = client_run(backend.port(), blast, false);
    print_throughput("direct", direct, messages);
    auto proxied = client_run(ui, blast, false);
    // The compression of the files the relay's log rolled over ends before anything else is timed.
    wait_for_compression(folder / "logs", std::chrono::seconds(30));
    if (!proxied.ended_early.empty()) {
      // Its time says nothing of the rate; the pair is left out and counted.
      std::printf("  %-22s closed after %ld messages had reached the UI: %s\n", "korvane_wsp", proxied.received,
                  proxied.ended_early.c_str());
      ++ended_early;
      continue;
    }
    print_throughput("korvane_wsp", proxied, messages);
    ratios.push_back(direct.seconds / proxied.seconds);
    proxied_seconds.push_back(proxied.seconds);
  }
  std::optional<Run> peer;
  if (node) {
    peer = client_run(node_ui, blast, false);
    print_throughput("node ws relay", *peer, messages);
  }
  std::string each;
  for (double r : ratios) each += (each.empty() ? "" : ", ") + std::to_string(r).substr(0, 4);
  std::printf("  overhead: the proxy passes %.2f of the direct rate (median of %zu pairs: %s)\n", percentile(ratios, 50),
              ratios.size(), each.c_str());
  if (ended_early > 0)
    std::printf("  %d of %d proxied passes ended early: their client fell behind (left out above)\n", ended_early, pairs);
  if (peer)
    std::printf("  against the peer: korvane_wsp relays %.2f times the node ws relay's rate (its median pass)\n",
                peer->seconds / percentile(proxied_seconds, 50));

  char paced[64];
  std::snprintf(paced, sizeof paced, "paced %g %g", rate, seconds);
  std::printf("latency at %g messages per second for %g s\n", rate, seconds);
  auto direct_l = client_run(backend.port(), paced, true);
  print_latency("direct", direct_l);
  auto proxied_l = client_run(ui, paced, true);
  print_latency("korvane_wsp", proxied_l);
  wait_for_compression(folder / "logs", std::chrono::seconds(30));
  if (node) print_latency("node ws relay", client_run(node_ui, paced, true));
  std::printf("  added by the proxy: p50 %.1f us, p99 %.1f us\n",
              percentile(proxied_l.latencies_us, 50) - percentile(direct_l.latencies_us, 50),
              percentile(proxied_l.latencies_us, 99) - percentile(direct_l.latencies_us, 99));

  if (node) stop(*node);
  stop(wsp);
  std::filesystem::remove_all(folder);
  return 0;
}

// bench_soak: the staged korvane under a long flood. Simulated boards flood at line rate, opened
// through the car-access initialisation; one WebSocket client reads each board's stream and one
// more reads the first board through korvane_wsp. Every interval one row: reports received and
// lost, latency, CPU and resident memory of both programs, log bytes. Part way through, each
// board in turn is powered off and on and then unplugged and plugged in again while the others
// flood, and DELETE + initialise reopens them all. Before korvane opens the boards, the same
// boards and flood run through the direct path (bench/rtls: one poll, read and send per burst) for
// the measuring window; its drain reads each report's stamp from the frames on the same clock, and
// the summary gives korvane's CPU as a multiple of the direct path's and korvane's p99 beside the
// direct path's, the floor this machine allows. A summary ends the run.
//
//   bench_soak [--duration S] [--boards N] [--kind conn_event|cm_report] [--interval S]
//              [--faults-at S | --no-faults] [--keep-logs] [--keep-backups N] [--direct S]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench/korvane/soak_client.hpp"
#include "bench/rtls/byte_drain.hpp"
#include "bench/rtls/direct_host.hpp"
#include "bench/rtls/host_process.hpp"
#include "bench/rtls/process_cpu.hpp"
#include "tests/support/korvane_process.hpp"
#include "tests/support/sim_process.hpp"
#include "tools/boardsim/flood.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using json = nlohmann::json;
using korvane::bench::SoakClient;
using korvane::bench::SoakClock;
using namespace std::chrono_literals;

struct Options {
  double duration_s = 120;
  int boards = 10;
  boardsim::FloodKind kind = boardsim::FloodKind::ConnEvent;
  double interval_s = 10;
  double faults_at_s = 30;
  bool faults = true;
  bool keep_logs = false;
  int keep_backups = 2;
  double direct_s = 20;  // the direct path's window; 0 leaves it out
};

std::string kind_name(boardsim::FloodKind kind) { return kind == boardsim::FloodKind::CmReport ? "cm_report" : "conn_event"; }

[[noreturn]] void usage(const std::string& what) {
  throw std::runtime_error(what +
                           "\nusage: bench_soak [--duration S] [--boards N] [--kind conn_event|cm_report] [--interval S] "
                           "[--faults-at S | --no-faults] [--keep-logs] [--keep-backups N] [--direct S]");
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(key + " needs a value");
      return argv[++i];
    };
    auto number = [&](double low, double high) {
      const std::string text = value();
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || *end || !(v >= low && v <= high)) usage(key + " takes a number from " + std::to_string(low) + " to " + std::to_string(high));
      return v;
    };
    if (key == "--duration") o.duration_s = number(10, 7 * 24 * 3600.0);
    else if (key == "--boards") o.boards = int(number(1, 64));
    else if (key == "--interval") o.interval_s = number(1, 3600);
    else if (key == "--faults-at") o.faults_at_s = number(0, 7 * 24 * 3600.0);
    else if (key == "--no-faults") o.faults = false;
    else if (key == "--keep-logs") o.keep_logs = true;
    else if (key == "--keep-backups") o.keep_backups = int(number(0, 100000));
    else if (key == "--direct") o.direct_s = number(0, 3600);
    else if (key == "--kind") {
      auto kind = boardsim::flood_kind_of(value());
      if (!kind) usage("--kind is conn_event or cm_report");
      o.kind = *kind;
    } else usage("unknown option " + key);
  }
  return o;
}

// Ctrl-C, SIGTERM and SIGHUP end the run early but cleanly: the handler only writes to a pipe; a
// watcher thread turns that into the stop flag every wait of the run wakes on.
class Stopper {
 public:
  static Stopper& instance() {
    static Stopper s;
    return s;
  }
  void install() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      const char c = 's';
      [[maybe_unused]] auto n = ::write(instance().pipe_[1], &c, 1);
    };
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    watcher_ = std::thread([this] {
      char c = 0;
      while (::read(pipe_[0], &c, 1) < 0 && errno == EINTR) {
      }
      if (c == 's') stop();
    });
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // Waits until `at`; false when the run was stopped before.
  bool wait_until(SoakClock::time_point at) const {
    std::unique_lock lock(mutex_);
    return !cv_.wait_until(lock, at, [&] { return stopped_; });
  }
  bool wait_for(SoakClock::duration d) const { return wait_until(SoakClock::now() + d); }
  void shut() {
    const char c = 'q';
    [[maybe_unused]] auto n = ::write(pipe_[1], &c, 1);
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

Stopper& stopper() { return Stopper::instance(); }

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};
void wait_or_stop(SoakClock::duration d) {
  if (!stopper().wait_for(d)) throw Interrupted();
}

// Latencies kept for the whole run in buckets: 10 us up to 100 ms, then 1 ms up to 10 s.
class LatencyHistogram {
 public:
  void add(const std::vector<uint32_t>& us) {
    for (uint32_t v : us) ++buckets_[bucket(v)], ++count_;
  }
  uint64_t count() const { return count_; }
  double percentile_ms(double q) const {
    if (!count_) return 0;
    const uint64_t rank = std::max<uint64_t>(1, uint64_t(std::ceil(q * double(count_))));
    uint64_t seen = 0;
    for (size_t b = 0; b < buckets_.size(); ++b)
      if ((seen += buckets_[b]) >= rank) return upper_us(b) / 1000.0;
    return upper_us(buckets_.size() - 1) / 1000.0;
  }

 private:
  static size_t bucket(uint32_t us) { return us < 100000 ? us / 10 : std::min<size_t>(10000 + (us - 100000) / 1000, 19899); }
  static double upper_us(size_t b) { return b < 10000 ? double(b + 1) * 10 : 100000.0 + double(b - 9999) * 1000; }
  std::vector<uint64_t> buckets_ = std::vector<uint64_t>(19900);
  uint64_t count_ = 0;
};

double percentile_ms(std::vector<uint32_t>& v, double q) {
  if (v.empty()) return 0;
  const size_t rank = std::clamp<size_t>(size_t(std::ceil(q * double(v.size()))), 1, v.size()) - 1;
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(rank), v.end());
  return v[rank] / 1000.0;
}

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Bytes the process handed to the storage layer so far (/proc/PID/io write_bytes).
uint64_t storage_writes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("write_bytes:", 0) == 0) return std::stoull(line.substr(12));
  return 0;
}

uint64_t folder_bytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

size_t folder_files(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    n += it->is_regular_file(ec);
  return n;
}

// User plus system time of the process's threads of that name.
double thread_cpu_seconds(pid_t pid, const std::string& name) {
  double ticks = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::ifstream in(it->path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || text.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    if (f.size() > 12) ticks += std::stod(f[11]) + std::stod(f[12]);
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// The log folders' bytes so far. At line rate the logs grow by megabytes a second and rotate every
// few seconds; rotated files beyond the newest `keep_backups` of each log (NAME.log.N or
// NAME.log.N.zst with N above it) are deleted as they appear, so an hour fits on the disk, and their bytes still count.
class LogMeter {
 public:
  LogMeter(std::vector<fs::path> folders, int keep_backups) : folders_(std::move(folders)), keep_(keep_backups) {}
  uint64_t bytes() {
    uint64_t total = removed_;
    for (const auto& dir : folders_) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const uint64_t size = it->file_size(ec);
        if (ec) continue;
        const bool packed = it->path().extension() == ".zst";
        const std::string ext = (packed ? it->path().stem() : it->path()).extension().string();
        const bool backup = ext.size() > 1 && ext.find_first_not_of("0123456789", 1) == std::string::npos;
        if (backup && std::stoll(ext.substr(1)) > keep_) {
          std::error_code rm;
          if (fs::remove(it->path(), rm)) {
            removed_ += size, ++removed_files_;
            continue;
          }
        }
        total += size;
      }
    }
    return total;
  }
  uint64_t removed_files() const { return removed_files_; }

 private:
  std::vector<fs::path> folders_;
  int keep_;
  uint64_t removed_ = 0, removed_files_ = 0;
};

struct Sample {
  double t = 0;  // seconds since the flood started
  std::string phase;
  uint64_t received = 0, lost = 0;
  double rss_korvane = 0, rss_wsp = 0;
  double cpu_korvane = 0, cpu_wsp = 0;
  uint64_t log_bytes = 0;
  double steal = 0;  // percent of the cores' time the hypervisor took
};

// What one fault did, for the summary.
struct FaultResult {
  int board = 0;
  std::string kind;
  std::string error;           // the first error text the board's client got, or empty
  double error_ms = -1;        // after the fault
  std::string close;           // code and reason, or empty
  double close_ms = -1;
  std::string proxy;           // what the proxy's client got, for the first board
  uint64_t others_lost = 0;    // by every other client during the fault
  uint64_t own_lost = 0;       // the board's own client, its flood cut off
  std::string after;           // what happened after the board came back
};

class Soak {
 public:
  explicit Soak(const Options& o) : o_(o) {
    char tmpl[] = "/tmp/korvane-soak-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    fs::create_directories(dir_ / "by-id");
    fs::create_directories(dir_ / "state");
  }

  ~Soak() {
    teardown();
    std::error_code ec;
    if (!o_.keep_logs) fs::remove_all(dir_, ec);
  }

  void run() {
    start();
    const auto flood_start = SoakClock::now();
    t0_ = flood_start;
    sampler_ = std::thread([this] { sample_loop(); });
    // The tour is added to the flood's time, so the steady flood lasts the whole duration.
    double steady_left = o_.duration_s;
    if (o_.faults) {
      const double faults_at = std::min(o_.faults_at_s, o_.duration_s / 2);
      wait_or_stop(std::chrono::duration_cast<SoakClock::duration>(std::chrono::duration<double>(faults_at)));
      steady_left -= faults_at;
      tour();
    }
    set_phase("flood");
    wait_or_stop(std::chrono::duration_cast<SoakClock::duration>(std::chrono::duration<double>(steady_left)));
    end_flood();
  }

  void summary() const;
  const std::vector<Sample>& samples() const { return samples_; }

 private:
  std::string link(int i) const { return (dir_ / "by-id" / ("soak-board-" + std::to_string(i))).string(); }
  std::string board(int i) const { return sim_->boards()[size_t(i)]; }
  int proxy_backend_index() const { return 0; }

  void start() {
    std::string presets;
    for (int i = 0; i < o_.boards; ++i) presets += i ? ",monitor" : "monitor";
    sim_ = std::make_unique<korvane::test::SimProcess>(std::vector<std::string>{"--boards", presets});
    for (int i = 0; i < o_.boards; ++i) fs::create_symlink(sim_->pty(board(i)), link(i));
    if (o_.direct_s > 0) direct_phase();
    tree_ = std::make_unique<korvane::test::StagedTree>(korvane::test::dist_dir());
    korvane_ = std::make_unique<korvane::test::KorvaneProcess>(
        *tree_, korvane::test::start_port_for_this_process(30000),
        std::vector<std::pair<std::string, std::string>>{{"KORVANE_PORTS_FILE", sim_->ports_file().string()},
                                                         {"XDG_STATE_HOME", (dir_ / "state").string()}});
    // Both programs print their log on the console too; a long run keeps only its start and end.
    korvane_->limit_output(4 << 20);
    wsp_pid_ = korvane_->proxy_pid();
    auto m = korvane_->wait_for(R"(Proxy program started on port (\d+))", 10s);
    if (!m) throw std::runtime_error("korvane did not say where its proxy listens");
    proxy_port_ = std::stoi((*m)[1]);
    std::printf("korvane on port %d (process %d), korvane_wsp on port %d (process %d), staged tree %s\n", korvane_->port(),
                korvane_->pid(), proxy_port_, wsp_pid_, tree_->dir().c_str());
    for (int i = 0; i < o_.boards; ++i)
      clients_.push_back(std::make_unique<SoakClient>("board " + std::to_string(i), o_.kind));
    // The proxy passes one connection-monitor report in ten.
    proxy_client_ = std::make_unique<SoakClient>("board 0 via proxy", o_.kind, o_.kind == boardsim::FloodKind::CmReport ? 10 : 1);
    const auto t = SoakClock::now();
    open_all();
    std::printf("initialise opened %d boards in %.1f s\n", o_.boards, seconds_since(t));
    base_cpu_k_ = korvane::bench::sample_cpu(korvane_->pid());
    base_cpu_w_ = korvane::bench::sample_cpu(wsp_pid());
    for (int i = 0; i < o_.boards; ++i) start_flood(i);
    std::printf("flood: %s at %.1f reports a second per board (the line rate)\n", kind_name(o_.kind).c_str(), rate_);
    print_header();
  }

  // The same boards and flood through the direct path, measured over `direct_s` after a short
  // settle. It runs before korvane opens the ports: a port has one reader at a time.
  void direct_phase() {
    std::vector<std::string> ptys;
    for (int i = 0; i < o_.boards; ++i) ptys.push_back(sim_->pty(board(i)));
    korvane::bench::HostProcess relay(ptys, std::chrono::seconds(20), "--direct");
    if (relay.tcp_ports().size() != ptys.size()) throw std::runtime_error("the direct path reported too few TCP ports");
    korvane::bench::ByteDrain drain(relay.tcp_ports(), o_.kind);
    for (int i = 0; i < o_.boards; ++i) start_flood(i);
    wait_or_stop(2s);
    const auto cpu0 = korvane::bench::sample_cpu(relay.pid());
    const auto cores0 = korvane::bench::sample_cores();
    const uint64_t bytes0 = drain.received();
    drain.take_window();
    wait_or_stop(std::chrono::duration_cast<SoakClock::duration>(std::chrono::duration<double>(o_.direct_s)));
    const auto cpu1 = korvane::bench::sample_cpu(relay.pid());
    direct_steal_ = korvane::bench::steal_percent(cores0, korvane::bench::sample_cores());
    const uint64_t bytes1 = drain.received();
    const auto window = drain.take_window();
    for (int i = 0; i < o_.boards; ++i) control(i, "flood stop");
    const double secs = std::chrono::duration<double>(cpu1.at - cpu0.at).count();
    direct_cpu_ = korvane::bench::cpu_use(cpu0, cpu1).percent;
    direct_rate_ = double(bytes1 - bytes0) / double(boardsim::flood_frame_size(o_.kind)) / secs;
    direct_hist_floor_.add(window.latencies_us);
    direct_lost_ = window.lost;
    if (const auto err = drain.error(); !err.empty()) throw std::runtime_error("direct path: " + err);
    if (const auto fault = drain.fault(); !fault.empty()) throw std::runtime_error("direct path: " + fault);
    if (int rc = relay.stop(); rc != 0) std::fprintf(stderr, "warning: the direct path ended with status %d\n", rc);
    std::printf("direct path: %d boards, %s for %.0f s: %.0f reports a second, CPU %.1f %% of a core; %llu reports read, %llu lost; "
                "latency p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms; %.1f %% of the cores' time stolen\n",
                o_.boards, kind_name(o_.kind).c_str(), secs, direct_rate_, direct_cpu_, (unsigned long long)window.reports,
                (unsigned long long)window.lost, direct_hist_floor_.percentile_ms(0.5), direct_hist_floor_.percentile_ms(0.99),
                direct_hist_floor_.percentile_ms(0.999), direct_steal_);
    std::fflush(stdout);
  }

  // POST initialise for every board and connect the clients; the flood is not running yet.
  void open_all() {
    json list = json::array();
    for (int i = 0; i < o_.boards; ++i) list.push_back({{"port", link(i)}, {"serial_number", sim_->entry(board(i))["serial_number"]}});
    const auto a = korvane::test::http_send(korvane_->port(), http::verb::post, "/car_access/api/initialize-devices",
                                            json{{"deviceList", list}, {"startPort", korvane_->port() + 50}}.dump(),
                                            std::chrono::seconds(60 + 15 * o_.boards));
    const auto ports = json::parse(a.body, nullptr, false);
    if (a.status != 200 || !ports.is_array() || ports.size() != size_t(o_.boards))
      throw std::runtime_error("initialise answered " + std::to_string(a.status) + ": " + a.body);
    std::vector<int> ws;
    for (const auto& p : ports) ws.push_back(p.get<int>());
    for (int i = 0; i < o_.boards; ++i) clients_[size_t(i)]->connect(ws[size_t(i)], true);
    if (ws_ports_.empty() || ws_ports_[0] != ws[0]) open_proxy(ws[0]);
    ws_ports_ = ws;
    proxy_client_->connect(proxy_ui_port_, true);
    // The floods start only once every stream answers, so their first reports reach every client.
    for (auto* c : all_clients())
      if (!c->ping(SoakClock::now() + 10s)) throw std::runtime_error(c->name() + ": no answer to LIST_DEVICES within 10 s");
  }

  std::vector<SoakClient*> all_clients() const {
    std::vector<SoakClient*> v;
    for (const auto& c : clients_) v.push_back(c.get());
    v.push_back(proxy_client_.get());
    return v;
  }

  void open_proxy(int backend) {
    korvane::test::http_request(proxy_port_, http::verb::delete_, "/wsp/api/open-websocket", 20s);
    const auto a = korvane::test::http_send(proxy_port_, http::verb::post, "/wsp/api/open-websocket",
                                            json{{"ui_port", korvane_->port() + 150}, {"bkn_ports", {backend}}}.dump(), 20s);
    const auto answer = json::parse(a.body, nullptr, false);
    if (answer.is_discarded() || answer.value("success", false) != true || answer["data"].empty())
      throw std::runtime_error("the proxy answered " + a.body);
    proxy_ui_port_ = answer["data"][0].get<int>();
    // The proxy listens on its own thread after answering; a first connection may come too early.
    for (int attempt = 0;; ++attempt) {
      try {
        SoakClient probe("probe", o_.kind);
        probe.connect(proxy_ui_port_, false);
        break;
      } catch (const std::exception&) {
        if (attempt == 20) throw;
        wait_or_stop(100ms);
      }
    }
  }

  std::string control(int i, const std::string& command) const {
    const std::string answer = sim_->control(board(i), command);
    if (answer.rfind("ok", 0) != 0) throw std::runtime_error("board " + std::to_string(i) + ": \"" + command + "\" answered " + answer);
    return answer;
  }

  void start_flood(int i) {
    // Far above the line rate: the simulator runs at what 460800 baud carries.
    const std::string answer = control(i, "flood start " + kind_name(o_.kind) + " 100000");
    rate_ = std::atof(answer.c_str() + 2);
  }

  json status(int i) const { return json::parse(control(i, "status").substr(3)); }

  void set_phase(const std::string& p) {
    std::lock_guard lock(mutex_);
    phase_ = p;
  }
  std::string phase() const {
    std::lock_guard lock(mutex_);
    return phase_;
  }
  double seconds_since(SoakClock::time_point t) const { return std::chrono::duration<double>(SoakClock::now() - t).count(); }
  double ms_between(SoakClock::time_point a, SoakClock::time_point b) const { return std::chrono::duration<double, std::milli>(b - a).count(); }

  pid_t wsp_pid() {
    // korvane starts its proxy again when it ends; the latest process it names is the live one.
    if (wsp_pid_ > 0 && ::kill(wsp_pid_, 0) == 0) return wsp_pid_;
    const std::string out = korvane_->output();
    const std::regex re(R"(Proxy program started on port \d+ as process (\d+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) wsp_pid_ = std::stoi((*it)[1]);
    return wsp_pid_;
  }

  std::vector<uint64_t> lost_by_client() const {
    std::vector<uint64_t> v;
    for (const auto& c : clients_) v.push_back(c->totals().lost);
    v.push_back(proxy_client_->totals().lost);
    return v;
  }

  uint64_t others_lost(const std::vector<uint64_t>& before, int board) const {
    const auto now = lost_by_client();
    uint64_t sum = 0;
    for (size_t i = 0; i < now.size(); ++i) {
      const bool own = int(i) == board || (i == now.size() - 1 && board == proxy_backend_index());
      if (!own) sum += now[i] - before[i];
    }
    return sum;
  }

  std::string close_text(const korvane::bench::SoakEnd& e) const { return std::to_string(e.code) + (e.reason.empty() ? "" : " \"" + e.reason + "\""); }

  void tour() {
    std::printf("-- fault tour: each board powered off and on, then unplugged and plugged in, while the others flood\n");
    std::fflush(stdout);
    for (int i = 0; i < o_.boards; ++i) {
      power_cycle(i);
      unplug(i);
    }
    reopen();
  }

  void power_cycle(int i) {
    set_phase("power off b" + std::to_string(i));
    auto& c = *clients_[size_t(i)];
    const auto before = lost_by_client();
    const size_t errors_before = c.errors().size();
    const auto own_before = c.totals().lost;
    const auto at = SoakClock::now();
    control(i, "power off");
    wait_or_stop(3s);
    FaultResult r;
    r.board = i;
    r.kind = "power off";
    const auto errors = c.errors();
    if (errors.size() > errors_before) r.error = errors[errors_before].text, r.error_ms = ms_between(at, errors[errors_before].at);
    if (auto e = c.end()) r.close = close_text(*e), r.close_ms = ms_between(at, e->at);
    control(i, "power on");
    // The board boots in boot_ms (20 ms); its flood starts again from 0 on the same open stream.
    wait_or_stop(300ms);
    c.restart_sequence();
    if (i == proxy_backend_index()) proxy_client_->restart_sequence();
    const auto received_before = c.totals().received;
    start_flood(i);
    wait_or_stop(2s);
    const auto got = c.totals().received - received_before;
    r.after = c.end() ? "stream closed" : "stream went on without a reopen: " + std::to_string(got) + " reports in the 2 s after power on";
    r.others_lost = others_lost(before, i);
    r.own_lost = c.totals().lost - own_before;
    faults_.push_back(r);
    print_fault(r);
  }

  void unplug(int i) {
    set_phase("unplug b" + std::to_string(i));
    auto& c = *clients_[size_t(i)];
    const auto before = lost_by_client();
    const auto own_before = c.totals().lost;
    const auto at = SoakClock::now();
    control(i, "unplug");
    FaultResult r;
    r.board = i;
    r.kind = "unplug";
    if (!c.wait_closed(at + 15s)) r.close = "none within 15 s";
    if (auto e = c.end()) r.close = close_text(*e), r.close_ms = ms_between(at, e->at);
    if (const auto errors = c.errors(); !errors.empty()) r.error = errors.front().text, r.error_ms = ms_between(at, errors.front().at);
    if (i == proxy_backend_index()) {
      proxy_client_->wait_closed(SoakClock::now() + 5s);
      const auto pe = proxy_client_->errors();
      const auto pend = proxy_client_->end();
      r.proxy = (pe.empty() ? std::string("no error text") : "error " + pe.front().text) + ", close " +
                (pend ? close_text(*pend) : std::string("none within 5 s"));
    }
    wait_or_stop(1s);
    // Back on a new pseudo-terminal; the link a lab's /dev/serial/by-id would hold follows it.
    const auto [pty, note] = plug(i);
    fs::remove(link(i));
    fs::create_symlink(pty, link(i));
    r.after = "plugged in again on " + pty + note;
    r.others_lost = others_lost(before, i);
    r.own_lost = c.totals().lost - own_before;
    faults_.push_back(r);
    print_fault(r);
  }

  // The board's new pseudo-terminal. On a loaded machine the simulator may answer after its
  // 2 s; the command still runs, and the board's status then names the new port.
  std::pair<std::string, std::string> plug(int i) {
    const std::string answer = sim_->control(board(i), "plug");
    if (answer.rfind("ok ", 0) == 0) return {answer.substr(3), ""};
    const auto until = SoakClock::now() + 20s;
    while (SoakClock::now() < until) {
      try {
        const json s = status(i);
        if (s["power"] != "unplugged") return {s["device"].get<std::string>(), " (plug answered \"" + answer + "\"; the status named the port)"};
      } catch (const std::runtime_error&) {
        // The status may time out as well while the machine is that busy; asked again below.
      }
      wait_or_stop(200ms);
    }
    throw std::runtime_error("board " + std::to_string(i) + ": \"plug\" answered " + answer + " and the board stayed unplugged");
  }

  // Each board's tail: the reports its flood sent that its client never saw.
  void record_tails(const std::string& when) {
    for (int i = 0; i < o_.boards; ++i)
      if (!clients_[size_t(i)]->end()) control(i, "flood stop");
    wait_or_stop(2s);
    uint64_t tail = 0;
    std::string who;
    for (int i = 0; i < o_.boards; ++i) {
      auto& c = *clients_[size_t(i)];
      if (c.end()) continue;
      const uint64_t sent = status(i)["flood_sent"].get<uint64_t>();
      const auto high = c.highest();
      const uint64_t seen_up_to = high ? uint64_t(*high) + 1 : 0;
      if (sent > seen_up_to) tail += sent - seen_up_to, who += " b" + std::to_string(i) + ":" + std::to_string(sent - seen_up_to);
    }
    tails_.push_back(when + ": " + std::to_string(tail) + " reports sent after the last one received" + (who.empty() ? "" : " (" + who + " )"));
  }

  void reopen() {
    set_phase("reopen");
    record_tails("before DELETE");
    ReopenResult r;
    const auto del_at = SoakClock::now();
    const auto d = korvane::test::http_request(korvane_->port(), http::verb::delete_, "/car_access/api/initialize-devices", 60s);
    r.delete_s = seconds_since(del_at);
    r.delete_answer = std::to_string(d.status) + " " + d.body.substr(0, d.body.find_last_not_of("\r\n") + 1);
    std::map<std::string, int> closes;
    for (auto& c : clients_) {
      c->wait_closed(SoakClock::now() + 5s);
      auto e = c->end();
      ++closes[e ? close_text(*e) : "still open"];
    }
    for (const auto& [text, n] : closes) r.closes += (r.closes.empty() ? "" : ", ") + std::to_string(n) + " x " + text;
    proxy_client_->wait_closed(SoakClock::now() + 5s);
    auto pe = proxy_client_->end();
    r.proxy_close = pe ? close_text(*pe) : "still open";
    const auto init_at = SoakClock::now();
    open_all();
    r.init_s = seconds_since(init_at);
    const auto before = lost_by_client();
    std::vector<uint64_t> received_before;
    for (auto& c : clients_) received_before.push_back(c->totals().received);
    received_before.push_back(proxy_client_->totals().received);
    for (int i = 0; i < o_.boards; ++i) start_flood(i);
    wait_or_stop(5s);
    int streaming = 0;
    for (int i = 0; i < o_.boards; ++i) streaming += clients_[size_t(i)]->totals().received > received_before[size_t(i)];
    r.streaming = streaming;
    r.proxy_streaming = proxy_client_->totals().received > received_before.back();
    const auto after = lost_by_client();
    for (size_t i = 0; i < after.size(); ++i) r.lost_after += after[i] - before[i];
    reopen_ = r;
    std::printf("-- reopen: DELETE %.1f s (%s), clients closed %s, proxy client closed %s; initialise %.1f s; %d of %d boards "
                "streaming again%s, %llu lost in the first 5 s\n",
                r.delete_s, r.delete_answer.c_str(), r.closes.c_str(), r.proxy_close.c_str(), r.init_s, r.streaming, o_.boards,
                r.proxy_streaming ? " and the proxy's client too" : ", the proxy's client NOT", (unsigned long long)r.lost_after);
    std::fflush(stdout);
  }

  void end_flood() {
    set_phase("end");
    record_tails("at the end");
  }

  void print_fault(const FaultResult& r) const {
    std::printf("-- b%d %s: error %s%s; close %s%s; others lost %llu; own lost %llu; %s%s%s\n", r.board, r.kind.c_str(),
                r.error.empty() ? "none" : r.error.c_str(), r.error_ms >= 0 ? (" after " + fmt_ms(r.error_ms)).c_str() : "",
                r.close.empty() ? "none" : r.close.c_str(), r.close_ms >= 0 ? (" after " + fmt_ms(r.close_ms)).c_str() : "",
                (unsigned long long)r.others_lost, (unsigned long long)r.own_lost, r.after.c_str(), r.proxy.empty() ? "" : "; proxy client: ",
                r.proxy.c_str());
    std::fflush(stdout);
  }
  static std::string fmt_ms(double ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%.0f ms", ms);
    return b;
  }

  void print_header() const {
    std::printf("\n%6s %-14s %8s %6s %7s %7s %9s %6s %7s %7s %7s %8s %7s %8s %10s %8s %7s %s\n", "t s", "phase", "received", "lost", "p50 ms",
                "p99 ms", "proxy rx", "lost", "p50 ms", "p99 ms", "korv %", "korv MB", "wsp %", "wsp MB", "written MB", "+MB", "steal %",
                "per board received (lost)");
    std::fflush(stdout);
  }

  void sample_loop() {
    auto next = t0_;
    auto cpu_k = base_cpu_k_, cpu_w = base_cpu_w_;
    pid_t wsp = wsp_pid();
    uint64_t last_logs = storage_writes(korvane_->pid()) + storage_writes(wsp);
    auto cores = korvane::bench::sample_cores();
    for (;;) {
      next += std::chrono::duration_cast<SoakClock::duration>(std::chrono::duration<double>(o_.interval_s));
      if (!stopper().wait_until(next) || done_) return;
      Sample s;
      s.t = std::chrono::duration<double>(SoakClock::now() - t0_).count();
      s.phase = phase();
      std::vector<uint32_t> direct;
      std::string per_board;
      for (auto& c : clients_) {
        auto w = c->take_window();
        s.received += w.counts.received;
        s.lost += w.counts.lost;
        direct.insert(direct.end(), w.latencies_us.begin(), w.latencies_us.end());
        per_board += " " + std::to_string(w.counts.received);
        if (w.counts.lost) per_board += "(" + std::to_string(w.counts.lost) + ")";
      }
      auto pw = proxy_client_->take_window();
      {
        std::lock_guard lock(mutex_);
        direct_hist_.add(direct);
        proxy_hist_.add(pw.latencies_us);
      }
      try {
        const auto k = korvane::bench::sample_cpu(korvane_->pid());
        s.cpu_korvane = korvane::bench::cpu_use(cpu_k, k).percent;
        cpu_k = k;
        if (wsp_pid() != wsp) wsp = wsp_pid(), cpu_w = korvane::bench::sample_cpu(wsp);
        const auto w = korvane::bench::sample_cpu(wsp);
        s.cpu_wsp = korvane::bench::cpu_use(cpu_w, w).percent;
        cpu_w = w;
      } catch (const std::exception&) {
        // A program that has just ended; the row shows no CPU for it.
      }
      const auto cores_now = korvane::bench::sample_cores();
      s.steal = korvane::bench::steal_percent(cores, cores_now);
      cores = cores_now;
      s.rss_korvane = rss_mb(korvane_->pid());
      s.rss_wsp = rss_mb(wsp);
      // Pruning runs here too; the row counts what both programs handed to storage, which a
      // rename or a deletion under the folder scan cannot miscount.
      log_bytes();
      s.log_bytes = storage_writes(korvane_->pid()) + storage_writes(wsp);
      std::vector<uint32_t> proxy_lat = pw.latencies_us;
      std::printf("%6.0f %-14s %8llu %6llu %7.2f %7.2f %9llu %6llu %7.2f %7.2f %7.1f %8.1f %7.1f %8.1f %10.1f %8.1f %7.1f %s\n", s.t,
                  s.phase.c_str(), (unsigned long long)s.received, (unsigned long long)s.lost, percentile_ms(direct, 0.5),
                  percentile_ms(direct, 0.99), (unsigned long long)pw.counts.received, (unsigned long long)pw.counts.lost,
                  percentile_ms(proxy_lat, 0.5), percentile_ms(proxy_lat, 0.99), s.cpu_korvane, s.rss_korvane, s.cpu_wsp, s.rss_wsp,
                  double(s.log_bytes) / 1e6, (double(s.log_bytes) - double(last_logs)) / 1e6, s.steal, per_board.c_str());
      std::fflush(stdout);
      last_logs = s.log_bytes;
      std::lock_guard lock(mutex_);
      samples_.push_back(s);
    }
  }

  // Program logs, device logs and the state folder together, deleted backups included.
  uint64_t log_bytes() {
    std::lock_guard lock(log_mutex_);
    if (!logs_) logs_.emplace(std::vector<fs::path>{tree_->dir() / "logs", tree_->dir() / "restapi_log", dir_ / "state"}, o_.keep_backups);
    return logs_->bytes();
  }

 public:
  void finish() {
    done_ = true;
    stopper().stop();
    if (sampler_.joinable()) sampler_.join();
    summary_data();
  }

 private:
  void summary_data() {
    if (!korvane_) return;
    end_logs_ = {folder_bytes(tree_->dir() / "logs"), folder_bytes(tree_->dir() / "restapi_log"), folder_bytes(dir_ / "state")};
    end_files_ = {folder_files(tree_->dir() / "logs"), folder_files(tree_->dir() / "restapi_log"), folder_files(dir_ / "state")};
    end_io_ = {storage_writes(korvane_->pid()), storage_writes(wsp_pid())};
    console_bytes_ = korvane_->output_bytes();
    final_log_bytes_ = log_bytes();
    removed_backups_ = logs_ ? logs_->removed_files() : 0;
    for (auto& c : clients_) end_totals_.push_back(c->totals());
    end_totals_.push_back(proxy_client_->totals());
    for (auto& c : clients_)
      if (auto f = c->fault(); !f.empty()) faults_text_ += f + "\n";
    compress_cpu_s_ = thread_cpu_seconds(korvane_->pid(), "log-compress");
    run_s_ = std::chrono::duration<double>(SoakClock::now() - t0_).count();
    korvane_alive_ = ::kill(korvane_->pid(), 0) == 0;
    wsp_alive_ = ::kill(wsp_pid(), 0) == 0;
  }

  void teardown() {
    done_ = true;
    if (sampler_.joinable()) {
      stopper().stop();
      sampler_.join();
    }
    if (sim_)
      for (int i = 0; i < o_.boards; ++i) {
        try {
          sim_->control(board(i), "flood stop");
        } catch (const std::exception&) {
        }
      }
    for (auto& c : clients_) c->close();
    if (proxy_client_) proxy_client_->close();
    clients_.clear();
    proxy_client_.reset();
    if (korvane_) {
      try {
        korvane::test::http_request(korvane_->port(), http::verb::delete_, "/car_access/api/initialize-devices", 30s);
      } catch (const std::exception&) {
      }
    }
    korvane_.reset();
    if (o_.keep_logs && tree_) {
      std::error_code ec;
      for (const char* d : {"logs", "restapi_log"}) fs::rename(tree_->dir() / d, dir_ / d, ec);
    }
    tree_.reset();
    sim_.reset();
  }

  struct ReopenResult {
    double delete_s = 0, init_s = 0;
    std::string delete_answer, closes, proxy_close;
    int streaming = 0;
    bool proxy_streaming = false;
    uint64_t lost_after = 0;
  };

  const Options o_;
  fs::path dir_;
  std::mutex log_mutex_;
  std::optional<LogMeter> logs_;
  std::unique_ptr<korvane::test::SimProcess> sim_;
  std::unique_ptr<korvane::test::StagedTree> tree_;
  std::unique_ptr<korvane::test::KorvaneProcess> korvane_;
  pid_t wsp_pid_ = -1;
  int proxy_port_ = 0, proxy_ui_port_ = 0;
  std::vector<int> ws_ports_;
  std::vector<std::unique_ptr<SoakClient>> clients_;
  std::unique_ptr<SoakClient> proxy_client_;
  double rate_ = 0;
  SoakClock::time_point t0_;
  korvane::bench::CpuSample base_cpu_k_, base_cpu_w_;
  double direct_cpu_ = 0, direct_rate_ = 0;
  LatencyHistogram direct_hist_floor_;  // the direct path's latencies, the floor of the clients'
  uint64_t direct_lost_ = 0;
  double direct_steal_ = 0;
  double compress_cpu_s_ = 0, run_s_ = 0;
  std::thread sampler_;
  std::atomic<bool> done_{false};

  mutable std::mutex mutex_;
  std::string phase_ = "flood";
  std::vector<Sample> samples_;
  LatencyHistogram direct_hist_, proxy_hist_;

  std::vector<FaultResult> faults_;
  std::optional<ReopenResult> reopen_;
  std::vector<std::string> tails_;
  std::vector<uint64_t> end_logs_, end_io_;
  std::vector<size_t> end_files_;
  size_t console_bytes_ = 0;
  uint64_t final_log_bytes_ = 0, removed_backups_ = 0;
  std::vector<korvane::bench::SoakCounts> end_totals_;
  std::string faults_text_;
  bool korvane_alive_ = false, wsp_alive_ = false;
};

// Least-squares slope in MB per hour of the samples from `from` on.
double slope_per_hour(const std::vector<Sample>& s, size_t from, double Sample::*field) {
  const size_t n = s.size() - from;
  if (n < 2) return 0;
  double mt = 0, mv = 0;
  for (size_t i = from; i < s.size(); ++i) mt += s[i].t, mv += s[i].*field;
  mt /= double(n), mv /= double(n);
  double num = 0, den = 0;
  for (size_t i = from; i < s.size(); ++i) num += (s[i].t - mt) * (s[i].*field - mv), den += (s[i].t - mt) * (s[i].t - mt);
  return den > 0 ? num / den * 3600 : 0;
}

void Soak::summary() const {
  std::lock_guard lock(mutex_);
  std::printf("\nsummary\n");
  uint64_t received = 0, lost = 0, late = 0;
  for (size_t i = 0; i < end_totals_.size(); ++i) {
    received += end_totals_[i].received, lost += end_totals_[i].lost, late += end_totals_[i].late;
  }
  uint64_t fault_own = 0, fault_others = 0;
  for (const auto& f : faults_) fault_own += f.own_lost, fault_others += f.others_lost;
  std::printf("  reports received %llu (%zu clients, one through the proxy); lost %llu, of them %llu by a board's own client while\n"
              "  it was powered off or unplugged; lost by the other clients during the faults %llu; out of order %llu\n",
              (unsigned long long)received, end_totals_.size(), (unsigned long long)lost, (unsigned long long)fault_own,
              (unsigned long long)fault_others, (unsigned long long)late);
  std::printf("  per client received/lost:");
  for (size_t i = 0; i < end_totals_.size(); ++i)
    std::printf(" %s%llu/%llu", i + 1 == end_totals_.size() ? "proxy " : "", (unsigned long long)end_totals_[i].received,
                (unsigned long long)end_totals_[i].lost);
  std::printf("\n");
  for (const auto& t : tails_) std::printf("  tail %s\n", t.c_str());
  std::printf("  latency over the run: direct p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms; through the proxy p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms\n",
              direct_hist_.percentile_ms(0.5), direct_hist_.percentile_ms(0.99), direct_hist_.percentile_ms(0.999), proxy_hist_.percentile_ms(0.5),
              proxy_hist_.percentile_ms(0.99), proxy_hist_.percentile_ms(0.999));
  if (direct_hist_floor_.count()) {
    const double floor = direct_hist_floor_.percentile_ms(0.99);
    std::printf("  direct path (the floor, %llu reports, %llu lost): p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms; korvane p99 / direct path p99: "
                "direct clients %.2f times (%+.2f ms), through the proxy %.2f times (%+.2f ms)\n",
                (unsigned long long)direct_hist_floor_.count(), (unsigned long long)direct_lost_, direct_hist_floor_.percentile_ms(0.5), floor,
                direct_hist_floor_.percentile_ms(0.999), direct_hist_.percentile_ms(0.99) / floor, direct_hist_.percentile_ms(0.99) - floor,
                proxy_hist_.percentile_ms(0.99) / floor, proxy_hist_.percentile_ms(0.99) - floor);
  }
  std::vector<Sample> steady;
  for (const auto& s : samples_)
    if (s.phase == "flood") steady.push_back(s);
  if (!steady.empty()) {
    double ck = 0, cw = 0, rx = 0, st = 0;
    for (const auto& s : steady) ck += s.cpu_korvane, cw += s.cpu_wsp, rx += double(s.received), st += s.steal;
    std::printf("  steady flood (%zu rows): %.0f reports a second to the board clients; CPU korvane %.1f %%, korvane_wsp %.1f %% of a core; "
                "%.1f %% of the cores' time stolen (direct path's window %.1f %%)\n",
                steady.size(), rx / double(steady.size()) / o_.interval_s, ck / double(steady.size()), cw / double(steady.size()),
                st / double(steady.size()), direct_steal_);
    if (direct_cpu_ > 0)
      std::printf("  korvane / direct path: %.2f times its CPU (direct path %.1f %% of a core at %.0f reports a second)\n",
                  ck / double(steady.size()) / direct_cpu_, direct_cpu_, direct_rate_);
    const size_t half = steady.size() / 2;
    const double hours = (steady.back().t - steady[half].t) / 3600;
    for (auto [name, field] : {std::pair{"korvane", &Sample::rss_korvane}, std::pair{"korvane_wsp", &Sample::rss_wsp}}) {
      double lo = 1e18, hi = 0;
      for (const auto& s : steady) lo = std::min(lo, s.*field), hi = std::max(hi, s.*field);
      const double slope = slope_per_hour(steady, half, field);
      const double growth = slope * hours;
      const bool flat = growth < std::max(2.0, 0.02 * steady.back().*field);
      std::printf("  RSS %-11s first %.1f MB, last %.1f MB, min %.1f, max %.1f; second half of the steady rows: slope %+.2f MB/h (%+.2f MB over it): %s\n",
                  name, steady.front().*field, steady.back().*field, lo, hi, slope, growth, flat ? "flat" : "GROWING");
    }
  }
  if (!samples_.empty()) {
    const double secs = samples_.back().t;
    const uint64_t bytes = samples_.back().log_bytes;
    std::printf("  written to storage by both programs by the last row %.1f MB (%.2f MB a minute); log files by the folders' count %.1f MB; %llu rotated files beyond the newest %d "
                "of each log deleted on the way;\n  left at the end: program logs %.1f MB in %zu files, device logs (restapi_log) %.1f MB in %zu "
                "files, state folder %.1f MB\n",
                double(bytes) / 1e6, double(bytes) / 1e6 / (secs / 60), double(final_log_bytes_) / 1e6, (unsigned long long)removed_backups_,
                o_.keep_backups, double(end_logs_.at(0)) / 1e6, end_files_.at(0), double(end_logs_.at(1)) / 1e6, end_files_.at(1),
                double(end_logs_.at(2)) / 1e6);
    if (run_s_ > 0)
      std::printf("  compression of rolled log files: %.1f s of CPU over %.0f s, %.2f %% of a core\n", compress_cpu_s_, run_s_,
                  100 * compress_cpu_s_ / run_s_);
    std::printf("  written to storage (/proc/PID/io write_bytes): korvane %.1f MB, korvane_wsp %.1f MB; console output of both %.1f MB\n",
                double(end_io_.at(0)) / 1e6, double(end_io_.at(1)) / 1e6, double(console_bytes_) / 1e6);
  }
  std::printf("  at the end korvane %s, korvane_wsp %s\n", korvane_alive_ ? "running" : "GONE", wsp_alive_ ? "running" : "GONE");
  if (!faults_text_.empty()) std::printf("  report reading faults: %s", faults_text_.c_str());
  if (!faults_.empty()) {
    std::printf("  faults:\n");
    for (const auto& r : faults_) {
      std::printf("    b%d %-9s error: %s%s\n", r.board, r.kind.c_str(), r.error.empty() ? "none" : r.error.c_str(),
                  r.error_ms >= 0 ? (" (" + fmt_ms(r.error_ms) + ")").c_str() : "");
      std::printf("    %-12s close: %s%s; others lost %llu; own lost %llu; %s\n", "", r.close.empty() ? "none" : r.close.c_str(),
                  r.close_ms >= 0 ? (" (" + fmt_ms(r.close_ms) + ")").c_str() : "", (unsigned long long)r.others_lost,
                  (unsigned long long)r.own_lost, r.after.c_str());
      if (!r.proxy.empty()) std::printf("    %-12s proxy client: %s\n", "", r.proxy.c_str());
    }
  }
  if (reopen_)
    std::printf("  reopen: DELETE in %.1f s answered %s; board clients closed %s; proxy client closed %s; initialise in %.1f s; %d of %d "
                "boards streaming again, proxy client %s; lost in the first 5 s %llu\n",
                reopen_->delete_s, reopen_->delete_answer.c_str(), reopen_->closes.c_str(), reopen_->proxy_close.c_str(), reopen_->init_s,
                reopen_->streaming, o_.boards, reopen_->proxy_streaming ? "streaming" : "NOT streaming", (unsigned long long)reopen_->lost_after);
}

}  // namespace

int main(int argc, char** argv) {
  // The direct path's child: this program started again over the boards' ports.
  if (argc >= 2 && std::strcmp(argv[1], "--direct") == 0)
    return korvane::bench::run_direct_host(std::vector<std::string>(argv + 2, argv + argc));
  std::unique_ptr<Soak> soak;
  int status = 0;
  try {
    const Options o = parse_options(argc, argv);
    stopper().install();
    std::printf("bench_soak: %d boards, %.0f s of flood%s, a row every %.0f s\n", o.boards, o.duration_s,
                o.faults ? " plus the fault tour" : "", o.interval_s);
    std::fflush(stdout);
    soak = std::make_unique<Soak>(o);
    soak->run();
  } catch (const Interrupted&) {
    std::printf("\nstopped early\n");
    status = 130;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_soak: %s\n", e.what());
    status = 1;
  }
  if (soak) {
    soak->finish();
    soak->summary();
    std::fflush(stdout);
    soak.reset();
  }
  stopper().shut();
  return status;
}

// bench_node_stream: how fast and how completely node messages reach manager WebSocket clients.
// The simulator floods connection-monitor reports stamped with a sequence number and the board's
// monotonic clock; a host child runs one manager per board; this process is the clients. After
// the host, a direct-path child relays the same line-rate flood from the ports to plain TCP
// connections unchanged, so the host's CPU is also given as a ratio to the least a host must do,
// and its latency, read from the frames on the same clock, as the floor this machine allows.
//
//   bench_node_stream [--boards N] [--idle S] [--light-rate R] [--light S] [--load-rate R] [--load S]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/rtls/byte_drain.hpp"
#include "bench/rtls/direct_host.hpp"
#include "bench/rtls/host_process.hpp"
#include "bench/rtls/node_host.hpp"
#include "bench/rtls/process_cpu.hpp"
#include "bench/rtls/stream_recorder.hpp"
#include "tests/support/sim_process.hpp"
#include "tools/boardsim/flood.hpp"

namespace {

using namespace korvane::bench;
using Clock = std::chrono::steady_clock;

struct Options {
  int boards = 10;
  double idle_s = 5;
  double light_rate = 200;
  double light_s = 5;
  double load_rate = 2560;  // line rate asked for; the simulator caps it
  double load_s = 10;
};

struct PhaseResult {
  std::string name;
  int boards = 0;
  double rate = 0;  // per board, as the simulator runs it
  uint64_t sent = 0, received = 0, missing = 0, duplicates = 0, out_of_order = 0, other = 0;
  double p50_ms = 0, p99_ms = 0, p999_ms = 0, max_ms = 0;
  double seconds = 0;  // the window CPU was measured over
  CpuUse host, sim;
  double steal = 0;  // percent of the cores' time the hypervisor took during the window
  bool flooded = false;
  bool direct = false;  // the direct path's row: frames read by the drain instead of WebSocket texts
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const double value = std::atof(argv[i + 1]);
    if (key == "--boards") o.boards = std::max(1, int(value));
    else if (key == "--idle") o.idle_s = value;
    else if (key == "--light-rate") o.light_rate = value;
    else if (key == "--light") o.light_s = value;
    else if (key == "--load-rate") o.load_rate = value;
    else if (key == "--load") o.load_s = value;
    else throw std::runtime_error("unknown option " + key);
  }
  return o;
}

double percentile(const std::vector<uint32_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t rank = size_t(std::ceil(q * double(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1] / 1000.0;
}

// The simulator helper does not hand out its child's id; the kernel's list of our children does.
pid_t child_named(const std::string& name) {
  const std::string self = std::to_string(::getpid());
  std::ifstream children("/proc/" + self + "/task/" + self + "/children");
  for (pid_t pid; children >> pid;) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string text;
    std::getline(comm, text);
    // The kernel keeps at most 15 characters of the name.
    if (!text.empty() && name.rfind(text, 0) == 0) return pid;
  }
  throw std::runtime_error("cannot find the " + name + " process");
}

class Bench {
 public:
  explicit Bench(const Options& o) {
    std::string presets;
    for (int i = 0; i < o.boards; ++i) presets += (i ? ",monitor" : "monitor");
    sim_ = std::make_unique<korvane::test::SimProcess>(std::vector<std::string>{"--boards", presets});
    sim_pid_ = child_named("korvane_boardsim");
    std::vector<std::string> ptys;
    for (const auto& b : sim_->boards()) ptys.push_back(sim_->pty(b));
    host_ = std::make_unique<HostProcess>(ptys, std::chrono::seconds(20));
    if (host_->ws_ports().size() != ptys.size()) throw std::runtime_error("the host reported too few WebSocket ports");
    for (int port : host_->ws_ports()) clients_.push_back(std::make_unique<StreamRecorder>(port));
  }

  PhaseResult idle(double seconds) {
    for (auto& c : clients_) c->expect(0);
    PhaseResult r;
    r.name = "idle, " + std::to_string(clients_.size()) + " nodes open";
    const auto host0 = sample_cpu(host_->pid()), sim0 = sample_cpu(sim_pid());
    const auto cores0 = sample_cores();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measure(r, host_->pid(), host0, sim0, cores0);
    for (auto& c : clients_) r.other += c->tally().other;
    return r;
  }

  // Floods the first `boards` boards at `rate` for about `seconds` and waits for every report.
  PhaseResult flood(const std::string& name, int boards, double rate, double seconds) {
    const auto count = flood_count(rate, seconds);
    for (auto& c : clients_) c->expect(0);
    for (int i = 0; i < boards; ++i) clients_[i]->expect(count);
    PhaseResult r;
    r.name = name;
    r.boards = boards;
    r.flooded = true;
    const auto host0 = sample_cpu(host_->pid()), sim0 = sample_cpu(sim_pid());
    const auto cores0 = sample_cores();
    r.rate = start_floods(boards, rate, count);
    const auto sending_until = host0.at + std::chrono::duration<double>(count / r.rate);
    std::this_thread::sleep_until(sending_until);
    measure(r, host_->pid(), host0, sim0, cores0);
    for (int i = 0; i < boards; ++i) clients_[i]->wait_complete(Clock::now() + std::chrono::seconds(3));
    stop_floods(boards);

    std::vector<uint32_t> all;
    for (auto& c : clients_) {
      if (auto err = c->error(); !err.empty()) throw std::runtime_error(err);
      auto t = c->tally();
      r.sent += t.expected;
      r.received += t.received;
      r.missing += t.missing;
      r.duplicates += t.duplicates;
      r.out_of_order += t.out_of_order;
      r.other += t.other;
      all.insert(all.end(), t.latencies_us.begin(), t.latencies_us.end());
    }
    set_latencies(r, all);
    return r;
  }

  void finish() {
    clients_.clear();
    if (int rc = host_->stop(); rc != 0) std::fprintf(stderr, "warning: the host process ended with status %d\n", rc);
  }

  // A new host over the same ports, started in `mode` (the host without flight recorders).
  void restart_host(const std::string& mode) {
    finish();
    std::vector<std::string> ptys;
    for (const auto& b : sim_->boards()) ptys.push_back(sim_->pty(b));
    host_ = std::make_unique<HostProcess>(ptys, std::chrono::seconds(20), mode);
    for (int port : host_->ws_ports()) clients_.push_back(std::make_unique<StreamRecorder>(port));
  }

  // The same flood through the direct path, measured the same way. Runs after `finish`: a port
  // has one reader at a time.
  PhaseResult direct_path(const std::string& name, int boards, double rate, double seconds) {
    std::vector<std::string> ptys;
    for (int i = 0; i < boards; ++i) ptys.push_back(sim_->pty(sim_->boards()[i]));
    HostProcess relay(ptys, std::chrono::seconds(20), "--direct");
    if (relay.tcp_ports().size() != ptys.size()) throw std::runtime_error("the direct path reported too few TCP ports");
    auto drain = std::make_unique<ByteDrain>(relay.tcp_ports(), boardsim::FloodKind::CmReport);
    const auto count = flood_count(rate, seconds);
    const uint64_t frame = boardsim::flood_frame_size(boardsim::FloodKind::CmReport);
    PhaseResult r;
    r.name = name;
    r.boards = boards;
    r.direct = true;
    r.sent = uint64_t(count) * uint64_t(boards);
    const auto host0 = sample_cpu(relay.pid()), sim0 = sample_cpu(sim_pid());
    const auto cores0 = sample_cores();
    r.rate = start_floods(boards, rate, count);
    std::this_thread::sleep_until(host0.at + std::chrono::duration<double>(count / r.rate));
    measure(r, relay.pid(), host0, sim0, cores0);
    drain->wait_for(r.sent * frame, Clock::now() + std::chrono::seconds(3));
    stop_floods(boards);
    if (auto err = drain->error(); !err.empty()) throw std::runtime_error(err);
    if (auto fault = drain->fault(); !fault.empty()) throw std::runtime_error(fault);
    auto w = drain->take_window();
    r.received = w.reports;
    r.missing = r.sent > r.received ? r.sent - r.received : 0;
    r.out_of_order = w.late;
    r.other = w.other;
    set_latencies(r, w.latencies_us);
    drain.reset();
    if (int rc = relay.stop(); rc != 0) std::fprintf(stderr, "warning: the direct path ended with status %d\n", rc);
    return r;
  }

 private:
  pid_t sim_pid() const { return sim_pid_; }

  static uint32_t flood_count(double rate, double seconds) {
    const double used = std::min(rate, boardsim::kLineBytesPerSecond / double(boardsim::flood_frame_size(boardsim::FloodKind::CmReport)));
    return uint32_t(std::llround(used * seconds));
  }
  // Starts `count` reports on each of the first `boards` boards; returns the rate the simulator runs.
  double start_floods(int boards, double rate, uint32_t count) {
    double used = 0;
    for (int i = 0; i < boards; ++i) {
      const std::string answer = sim_->control(sim_->boards()[i], "flood start cm_report " + std::to_string(rate) + " " + std::to_string(count));
      if (answer.rfind("ok", 0) != 0) throw std::runtime_error("flood start refused: " + answer);
      used = std::atof(answer.c_str() + 2);
    }
    return used;
  }
  void stop_floods(int boards) {
    for (int i = 0; i < boards; ++i) sim_->control(sim_->boards()[i], "flood stop");
  }

  static void set_latencies(PhaseResult& r, std::vector<uint32_t>& all) {
    std::sort(all.begin(), all.end());
    r.p50_ms = percentile(all, 0.50);
    r.p99_ms = percentile(all, 0.99);
    r.p999_ms = percentile(all, 0.999);
    r.max_ms = all.empty() ? 0 : all.back() / 1000.0;
  }

  void measure(PhaseResult& r, pid_t host, const CpuSample& host0, const CpuSample& sim0, const CoreTimes& cores0) const {
    const auto host1 = sample_cpu(host);
    r.steal = steal_percent(cores0, sample_cores());
    r.host = cpu_use(host0, host1);
    r.sim = cpu_use(sim0, sample_cpu(sim_pid()));
    r.seconds = std::chrono::duration<double>(host1.at - host0.at).count();
  }

  std::unique_ptr<korvane::test::SimProcess> sim_;
  pid_t sim_pid_ = -1;
  std::unique_ptr<HostProcess> host_;
  std::vector<std::unique_ptr<StreamRecorder>> clients_;
};

double us_per_message(const PhaseResult& r) {
  return r.sent ? r.host.sched_percent / 100.0 * r.seconds * 1e6 / double(r.sent) : 0;
}

void print_table(const std::vector<PhaseResult>& rows) {
  // The direct path's name is longer than the column; the column grows only when it is there.
  int width = 26;
  for (const auto& r : rows) width = std::max(width, int(r.name.size()));
  std::printf("\ndelivery (latency in ms)\n");
  std::printf("%-*s %6s %9s %8s %8s %6s %5s %5s %8s %8s %8s %8s\n", width, "phase", "boards", "rate/brd", "sent", "received", "lost",
              "dup", "ooo", "p50", "p99", "p99.9", "max");
  for (const auto& r : rows) {
    if (!r.flooded && !r.direct) continue;
    std::printf("%-*s %6d %9.1f %8llu %8llu %6llu %5llu %5llu %8.3f %8.3f %8.3f %8.3f\n", width, r.name.c_str(), r.boards, r.rate,
                (unsigned long long)r.sent, (unsigned long long)r.received, (unsigned long long)r.missing,
                (unsigned long long)r.duplicates, (unsigned long long)r.out_of_order, r.p50_ms, r.p99_ms, r.p999_ms, r.max_ms);
  }
  std::printf("\nCPU (percent of one core)\n");
  std::printf("%-*s %8s %9s %10s %9s %10s %9s %8s\n", width, "phase", "window s", "host", "host sched", "host us/msg", "ctxsw/msg", "simulator",
              "steal");
  for (const auto& r : rows) {
    const double messages = double(r.sent);
    char per_msg[32] = "-", ctx[32] = "-";
    if (messages > 0) {
      std::snprintf(per_msg, sizeof per_msg, "%.1f", us_per_message(r));
      std::snprintf(ctx, sizeof ctx, "%.2f", double(r.host.context_switches) / messages);
    }
    std::printf("%-*s %8.1f %8.2f%% %9.2f%% %9s %10s %8.1f%% %7.1f%%\n", width, r.name.c_str(), r.seconds, r.host.percent, r.host.sched_percent,
                per_msg, ctx, r.sim.percent, r.steal);
  }
  std::printf("\nlatency: the board's CLOCK_MONOTONIC when it built the frame to the client's when the WebSocket text\n"
              "arrived (for the direct path: when the drain's read that completed the frame returned), modulo 2^32 us.\n"
              "host: utime+stime of the host process (clock ticks); host sched: its threads' time on a CPU from\n"
              "schedstat (ns), also behind us/msg; ctxsw/msg: the host's context switches per report; steal: the share of\n"
              "the time of the cores this program may run on that the hypervisor took (/proc/stat).\n");
}

// Both from schedstat time, as the us/msg column; the two loads ran at the same rate.
void print_direct_ratio(const PhaseResult& load, const PhaseResult& direct) {
  const double ratio = direct.host.sched_percent > 0 ? load.host.sched_percent / direct.host.sched_percent : 0;
  std::printf("\nhost / direct path: %.2f times the direct path's CPU, %.1f µs per message above it\n", ratio,
              us_per_message(load) - us_per_message(direct));
  std::printf("  (host sched %.2f%%, %.1f µs/msg; direct path sched %.2f%%, %.1f µs/msg; the direct path passed %llu of %llu reports)\n",
              load.host.sched_percent, us_per_message(load), direct.host.sched_percent, us_per_message(direct),
              (unsigned long long)direct.received, (unsigned long long)direct.sent);
  std::printf("host p99 / direct path p99: %.2f times, %+.3f ms (host p50 %.3f, p99 %.3f, p99.9 %.3f ms; direct path p50 %.3f, "
              "p99 %.3f, p99.9 %.3f ms)\n",
              direct.p99_ms > 0 ? load.p99_ms / direct.p99_ms : 0, load.p99_ms - direct.p99_ms, load.p50_ms, load.p99_ms, load.p999_ms,
              direct.p50_ms, direct.p99_ms, direct.p999_ms);
}

// The flight recorders' cost: the recorded load against the same load without them, both from
// schedstat time and in one run, so both saw the same machine.
void print_recorder_cost(const std::vector<const PhaseResult*>& recorded, const std::vector<const PhaseResult*>& unrecorded) {
  auto mean = [](const std::vector<const PhaseResult*>& rows) {
    double sum = 0;
    for (const auto* r : rows) sum += r->host.sched_percent;
    return sum / double(rows.size());
  };
  const double with = mean(recorded), without = mean(unrecorded);
  std::printf("\nflight recorders: %.3f times the host's CPU without them, %+.2f%% of a core (mean of %zu phases each: %.2f%% with, "
              "%.2f%% without)\n",
              without > 0 ? with / without : 0, with - without, recorded.size(), with, without);
}

void print_verdict(const PhaseResult& idle, const PhaseResult& load) {
  auto mark = [](bool ok) { return ok ? "met" : "MISSED"; };
  std::printf("\ntargets\n");
  std::printf("  idle host CPU below 0.5%% of a core       %8.2f%%  %s\n", idle.host.percent, mark(idle.host.percent < 0.5));
  std::printf("  load: no message lost                     %8llu   %s\n", (unsigned long long)load.missing, mark(load.missing == 0));
  std::printf("  load: p99 below 1 ms                      %8.3f   %s\n", load.p99_ms, mark(load.p99_ms < 1.0));
  std::printf("  load: host CPU below 15%% of a core       %8.2f%%  %s\n", load.host.percent, mark(load.host.percent < 15.0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--host") == 0) return run_node_host(std::vector<std::string>(argv + 2, argv + argc));
  if (argc >= 2 && std::strcmp(argv[1], "--host-unrecorded") == 0)
    return run_node_host(std::vector<std::string>(argv + 2, argv + argc), false);
  if (argc >= 2 && std::strcmp(argv[1], "--direct") == 0) return run_direct_host(std::vector<std::string>(argv + 2, argv + argc));
  try {
    const Options o = parse_options(argc, argv);
    std::printf("starting %d simulated boards, the host and %d WebSocket clients\n", o.boards, o.boards);
    std::fflush(stdout);
    Bench bench(o);
    std::vector<PhaseResult> rows;
    // Let the nodes settle after the identify exchange before idle is measured.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rows.push_back(bench.idle(o.idle_s));
    rows.push_back(bench.flood("1 board, light rate", 1, o.light_rate, o.light_s));
    const std::string line_rate = std::to_string(o.boards) + " boards, line rate";
    rows.push_back(bench.flood(line_rate, o.boards, o.load_rate, o.load_s));
    const size_t load = rows.size() - 1;
    // The recorders' cost: the same load on hosts whose serial nodes keep no flight recorder, in
    // the order with, without, without, with, so that a machine getting busier or quieter during
    // the run weighs on both alike.
    bench.restart_host("--host-unrecorded");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rows.push_back(bench.flood(line_rate + ", no recorder", o.boards, o.load_rate, o.load_s));
    rows.push_back(bench.flood(line_rate + ", no recorder", o.boards, o.load_rate, o.load_s));
    bench.restart_host("--host");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rows.push_back(bench.flood(line_rate + ", again", o.boards, o.load_rate, o.load_s));
    bench.finish();
    rows.push_back(bench.direct_path(line_rate + ", direct path", o.boards, o.load_rate, o.load_s));
    print_table(rows);
    print_direct_ratio(rows[load], rows.back());
    print_recorder_cost({&rows[load], &rows[load + 3]}, {&rows[load + 1], &rows[load + 2]});
    std::printf("\nwhile idle, %llu texts reached the clients\n", (unsigned long long)rows.front().other);
    print_verdict(rows.front(), rows[load]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_node_stream: %s\n", e.what());
    return 1;
  }
}

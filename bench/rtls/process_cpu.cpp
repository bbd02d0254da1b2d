#include "bench/rtls/process_cpu.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sched.h>
#include <unistd.h>

namespace korvane::bench {

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint64_t status_value(const std::string& status, const std::string& key) {
  const size_t at = status.find(key + ":");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + key.size() + 1));
}

}  // namespace

CpuSample sample_cpu(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  const std::string text = read_file(dir / "stat");
  // The command name may hold spaces and parentheses; the fields after the last ')' do not.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("cannot read the stat of process " + std::to_string(pid));
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name come state (field 3) and so on; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  CpuSample s;
  s.cpu_seconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir / "task", ec)) {
    std::istringstream sched(read_file(task.path() / "schedstat"));
    uint64_t on_cpu_ns = 0;
    if (sched >> on_cpu_ns) s.sched_seconds += double(on_cpu_ns) / 1e9;
    const std::string status = read_file(task.path() / "status");
    s.context_switches += status_value(status, "voluntary_ctxt_switches") + status_value(status, "nonvoluntary_ctxt_switches");
  }
  s.at = std::chrono::steady_clock::now();
  return s;
}

CpuUse cpu_use(const CpuSample& from, const CpuSample& to) {
  const double wall = std::chrono::duration<double>(to.at - from.at).count();
  if (wall <= 0) return {};
  return {100.0 * (to.cpu_seconds - from.cpu_seconds) / wall, 100.0 * (to.sched_seconds - from.sched_seconds) / wall,
          to.context_switches - from.context_switches};
}

CoreTimes sample_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::istringstream in(read_file("/proc/stat"));
  CoreTimes t;
  for (std::string line; std::getline(in, line);) {
    // "cpuN user nice system idle iowait irq softirq steal ..."; the first line, "cpu", is the sum.
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    uint64_t v[8] = {};
    fields >> cpu;
    for (auto& x : v) fields >> x;
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) continue;
    t.busy += v[0] + v[1] + v[2] + v[5] + v[6];
    t.idle += v[3] + v[4];
    t.steal += v[7];
  }
  return t;
}

double steal_percent(const CoreTimes& from, const CoreTimes& to) {
  const double total = double((to.busy - from.busy) + (to.idle - from.idle) + (to.steal - from.steal));
  return total > 0 ? 100.0 * double(to.steal - from.steal) / total : 0;
}

}  // namespace korvane::bench

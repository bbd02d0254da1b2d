#include "bench/rtls/process_cpu.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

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

}  // namespace korvane::bench

#pragma once
// CPU time of another process: user plus system as /proc/<pid>/stat accounts it (clock ticks),
// the same summed over its threads from schedstat (nanoseconds, for rates too small for ticks),
// and its threads' context switches.
#include <chrono>
#include <cstdint>

#include <sys/types.h>

namespace korvane::bench {

struct CpuSample {
  double cpu_seconds = 0;    // utime + stime
  double sched_seconds = 0;  // time on a CPU, all live threads
  uint64_t context_switches = 0;
  std::chrono::steady_clock::time_point at;
};

// Throws std::runtime_error when the process's stat file cannot be read.
CpuSample sample_cpu(pid_t pid);

struct CpuUse {
  double percent = 0;        // of one core, from utime + stime
  double sched_percent = 0;  // of one core, from schedstat
  uint64_t context_switches = 0;
};
CpuUse cpu_use(const CpuSample& from, const CpuSample& to);

// The time of the cores this process may run on (its affinity), from /proc/stat, in clock ticks:
// busy, idle and stolen by the hypervisor, which on a shared virtual machine makes the tails that
// no program on it can avoid.
struct CoreTimes {
  uint64_t busy = 0, idle = 0, steal = 0;
};
CoreTimes sample_cores();
// The share of the cores' time that was stolen between the two samples, in percent.
double steal_percent(const CoreTimes& from, const CoreTimes& to);

}  // namespace korvane::bench

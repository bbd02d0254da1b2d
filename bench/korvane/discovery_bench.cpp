// How long GET /korvane/api/available-devices takes on 1 and on 10 simulated boards, run by the
// staged korvane with the staged reset tool, and how much processor time korvane spends on a
// discovery of 10. Ten boards are handled at the same time, so they should take about as long as
// one.
//   bench_discovery [ROUNDS]     (default 3 rounds per board count)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/korvane/rounds.hpp"
#include "tests/support/sim_process.hpp"
#include "tests/support/korvane_process.hpp"

namespace {

using korvane::bench::median;
using korvane::bench::print_rounds;

using Clock = std::chrono::steady_clock;

struct CpuTimes {
  double own = 0;       // korvane's threads, user + system
  double children = 0;  // its waited-for children: the reset tools
};

CpuTimes cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which sits in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Field 14 (utime) is f[11] here, since f starts at field 3.
  return {(std::stod(f[11]) + std::stod(f[12])) / tick, (std::stod(f[13]) + std::stod(f[14])) / tick};
}

std::string boards_of(size_t n) {
  static const char* presets[] = {"key", "car", "candidate", "monitor", "coordinator", "passive"};
  std::string list;
  for (size_t i = 0; i < n; ++i) list += std::string(i ? "," : "") + presets[i % 6];
  return list;
}

struct Run {
  std::vector<double> seconds;
  std::vector<CpuTimes> cpu;
};

Run measure(size_t boards, int rounds) {
  korvane::test::SimProcess sim({"--boards", boards_of(boards)});
  korvane::test::StagedTree tree(korvane::test::dist_dir());
  korvane::test::KorvaneProcess korvane(tree, korvane::test::start_port_for_this_process(14000),
                                        {{"KORVANE_PORTS_FILE", sim.ports_file().string()}});
  Run run;
  for (int r = 0; r < rounds; ++r) {
    const CpuTimes before = cpu_of(korvane.pid());
    const auto start = Clock::now();
    const auto answer = korvane::test::http_get(korvane.port(), "/korvane/api/available-devices");
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const CpuTimes after = cpu_of(korvane.pid());
    const auto list = nlohmann::json::parse(answer.body);
    if (answer.status != 200 || list.size() != boards) {
      std::cerr << "discovery of " << boards << " boards listed " << list.size() << ": " << answer.body << "\n";
      std::exit(1);
    }
    run.seconds.push_back(took);
    run.cpu.push_back({after.own - before.own, after.children - before.children});
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const Run one = measure(1, rounds);
  const Run ten = measure(10, rounds);

  print_rounds("discovery, 1 board:", one.seconds);
  print_rounds("discovery, 10 boards:", ten.seconds);
  const double ratio = median(ten.seconds) / median(one.seconds);
  std::printf("%-28s %.3f (target below 1.3)\n", "ratio 10 / 1:", ratio);

  std::vector<double> own, children, share;
  for (size_t i = 0; i < ten.cpu.size(); ++i) {
    own.push_back(ten.cpu[i].own);
    children.push_back(ten.cpu[i].children);
    share.push_back(100.0 * ten.cpu[i].own / ten.seconds[i]);
  }
  std::printf("%-28s median %.3f s of CPU (%.1f %% of one core over the discovery)\n", "korvane CPU, 10 boards:",
              median(own), median(share));
  std::printf("%-28s median %.3f s of CPU\n", "reset tools CPU, 10 boards:", median(children));
  return ratio < 1.3 ? 0 : 1;
}

// How long POST /car_access/api/initialize-devices takes to reset and open 1 and 10 simulated
// boards, run by the staged korvane with the staged reset tool. Every board is reset at the same
// time and all boot within one settle time, so ten should take about as long as one.
//   bench_initialize [ROUNDS]     (default 3 rounds per board count)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/korvane/rounds.hpp"
#include "tests/support/korvane_process.hpp"
#include "tests/support/sim_process.hpp"

namespace {

using korvane::bench::median;
using korvane::bench::print_rounds;

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace http = boost::beast::http;

std::vector<double> measure(size_t boards, int rounds) {
  std::string presets;
  for (size_t i = 0; i < boards; ++i) presets += i ? ",monitor" : "monitor";
  korvane::test::SimProcess sim({"--boards", presets});
  korvane::test::StagedTree tree(korvane::test::dist_dir());
  korvane::test::KorvaneProcess korvane(tree, korvane::test::start_port_for_this_process(16000),
                                        {{"KORVANE_PORTS_FILE", sim.ports_file().string()}});
  json list = json::array();
  for (const auto& board : sim.boards())
    list.push_back({{"port", sim.pty(board)}, {"serial_number", sim.entry(board)["serial_number"]}});
  const std::string body = json{{"deviceList", list}}.dump();

  std::vector<double> seconds;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    const auto answer = korvane::test::http_send(korvane.port(), http::verb::post, "/car_access/api/initialize-devices",
                                                 body, std::chrono::seconds(60 + 15 * boards));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const json ports = json::parse(answer.body, nullptr, false);
    const auto open = json::parse(korvane::test::http_get(korvane.port(), "/car_access/api/devices").body, nullptr, false);
    if (answer.status != 200 || !ports.is_array() || ports.size() != boards || !open.contains("devices") ||
        open["devices"].size() != boards) {
      std::cerr << "initialise of " << boards << " boards answered " << answer.status << ": " << answer.body << "\n";
      std::exit(1);
    }
    seconds.push_back(took);
    korvane::test::http_request(korvane.port(), http::verb::delete_, "/car_access/api/initialize-devices",
                                std::chrono::seconds(60));
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto one = measure(1, rounds);
  const auto ten = measure(10, rounds);
  print_rounds("initialise, 1 board:", one);
  print_rounds("initialise, 10 boards:", ten);
  const double ratio = median(ten) / median(one);
  std::printf("%-28s %.3f (target at most 1.3)\n", "ratio 10 / 1:", ratio);
  return ratio <= 1.3 ? 0 : 1;
}

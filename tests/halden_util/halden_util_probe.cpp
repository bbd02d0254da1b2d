// Runs one operation of the reset wrapper from wherever this program was copied, so that the
// wrapper finds its tool beside it as it does in the staged tree. Everything goes to standard
// error: the wrapper's log lines ("level: text"), then "returned after N ms" or "error: text".
//   halden_util_probe reset|asert|deassert SERIAL [DELAY]
//   halden_util_probe reset-together SERIAL,SERIAL,... [DELAY]   (then "SERIAL: exit N" or
//   "SERIAL: timed out" or "SERIAL: error: text" per probe, in order)
#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "halden_util/halden_util.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: halden_util_probe reset|asert|deassert|reset-together SERIAL [DELAY]\n";
    return 2;
  }
  korvane::log::add_stderr_sink(spdlog::level::trace);
  const std::string op = argv[1];
  const halden_util::HaldenUtil util(argv[2]);
  const std::optional<int> delay = argc > 3 ? std::optional<int>(std::stoi(argv[3])) : std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  try {
    if (op == "reset") util.reset(delay);
    else if (op == "asert") util.asert();
    else if (op == "deassert") util.deassert();
    else if (op == "reset-together") {
      std::vector<halden_util::HaldenUtil> probes;
      std::istringstream list(argv[2]);
      for (std::string serial; std::getline(list, serial, ',');) probes.emplace_back(serial);
      const auto results = halden_util::HaldenUtil::reset_together(probes, delay);
      for (size_t i = 0; i < results.size(); ++i) {
        std::cerr << probes[i].serial_number() << ": ";
        if (!results[i].error.empty()) std::cerr << "error: " << results[i].error << "\n";
        else if (results[i].outcome.timed_out) std::cerr << "timed out\n";
        else std::cerr << "exit " << results[i].outcome.exit_code << "\n";
      }
    } else return 2;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 0;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cerr << "returned after " << ms.count() << " ms" << std::endl;
  return 0;
}

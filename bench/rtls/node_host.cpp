#include "bench/rtls/node_host.hpp"

#include <chrono>
#include <cstdio>
#include <memory>

#include <unistd.h>

#include "common/logging.hpp"
#include "rtls/rtls_manager.hpp"
#include "tesk/flight_recorder.hpp"

namespace korvane::bench {

namespace {
constexpr auto kIdentifyWait = std::chrono::seconds(10);
}

int run_node_host(const std::vector<std::string>& ports, bool recorded) {
  korvane::log::add_stderr_sink(spdlog::level::warn);
  tesk::FlightRecorders::instance().set_enabled(recorded);
  std::vector<std::unique_ptr<rtls::RTLSManager>> managers;
  for (size_t i = 0; i < ports.size(); ++i) {
    auto node = std::make_shared<rtls::RTLSNode>(ports[i], tesk::SerialNode::kDefaultSpeed, "bench board " + std::to_string(i));
    managers.push_back(std::make_unique<rtls::RTLSManager>(std::vector{node}, 0));
    managers.back()->start();
  }
  for (size_t i = 0; i < managers.size(); ++i) {
    const auto& node = managers[i]->nodes().front();
    if (!node->identifyEvent().wait_for(kIdentifyWait)) {
      std::fprintf(stderr, "host: board on %s was not identified\n", node->port().c_str());
      return 1;
    }
    const auto port = managers[i]->ws_port();
    if (!port) {
      std::fprintf(stderr, "host: no WebSocket port for %s\n", node->port().c_str());
      return 1;
    }
    std::printf("ws %zu %d\n", i, *port);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  // The parent closes our standard input to end the run; a blocking read waits for that.
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  for (auto& m : managers) m->stop();
  for (auto& m : managers) m->join();
  if (recorded) {
    // How often the serial nodes recorded: with the recorder's time per record
    // (bench/tesk/bench_flight_recorder), what the recorders cost.
    uint64_t records = 0, bytes = 0;
    for (const auto& r : tesk::FlightRecorders::instance().all()) {
      const auto info = r->info();
      records += info.records;
      bytes += info.written;
    }
    std::fprintf(stderr, "host: the flight recorders took %llu records (%llu bytes with their headers)\n",
                 (unsigned long long)records, (unsigned long long)bytes);
  }
  return 0;
}

}  // namespace korvane::bench

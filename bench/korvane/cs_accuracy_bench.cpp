// How far the Channel Sounding distances korvane delivers are from the truth, on a simulated key
// and car: the staged korvane opens both, the key advertises, the car connects, CS is set up and
// started through the REST API; every distance result of the car's stream is held against the
// simulator's true distance for that measurement (its control socket's ranging status), or against
// a fixed distance. Prints the statistics the Channel Sounding view shows: count, bias, standard
// deviation, 50th and 95th percentile of the absolute error, and a histogram of the errors.
//
//   bench_cs_accuracy [--results N] [--walk M/S | --fixed METRES] [--noise SIGMA]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/korvane_process.hpp"
#include "tests/support/sim_process.hpp"
#include "tests/support/ws_test_client.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

struct Options {
  size_t results = 200;
  bool fixed = false;
  double metres = 3.0;  // the fixed distance
  double speed = 1.2;   // the walk
  double noise = 0.25;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const double v = std::atof(argv[i + 1]);
    if (key == "--results") o.results = std::max<size_t>(1, size_t(v));
    else if (key == "--fixed") o.fixed = true, o.metres = v;
    else if (key == "--walk") o.fixed = false, o.speed = v;
    else if (key == "--noise") o.noise = v;
    else throw std::runtime_error("unknown option " + key);
  }
  return o;
}

json post(int port, const std::string& target, const json& body) {
  const auto a = korvane::test::http_send(port, http::verb::post, target, body.dump());
  if (a.status != 200) throw std::runtime_error(target + " answered " + std::to_string(a.status) + ": " + a.body);
  return json::parse(a.body);
}

// The distance of a car-stream message in metres (the board reports centimetres), if it is one.
std::optional<double> distance_of(const std::string& text) {
  const json m = json::parse(text, nullptr, false);
  const json* payload = m.is_object() && m.contains("message") ? &m["message"]["payload"] : nullptr;
  if (!payload || !payload->is_object() || payload->value("event_type", 0) != 96) return std::nullopt;
  const std::string hex = payload->value("data", std::string());
  if (hex.size() < 11) return std::nullopt;
  uint32_t cm = 0;
  for (int i = 3; i >= 0; --i) cm = cm << 8 | uint32_t(std::stoul(hex.substr(size_t(i) * 3, 2), nullptr, 16));
  return cm / 100.0;
}

double percentile(const std::vector<double>& sorted, double q) {
  const size_t rank = size_t(std::ceil(q * double(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    korvane::test::SimProcess sim({"--boards", "key,car"});
    korvane::test::StagedTree tree(korvane::test::dist_dir(), true);
    korvane::test::KorvaneProcess korvane(tree, korvane::test::start_port_for_this_process(26000),
                                          {{"KORVANE_PORTS_FILE", sim.ports_file().string()}});
    auto entry = [&](const std::string& b) { return json{{"port", sim.pty(b)}, {"serial_number", sim.entry(b)["serial_number"]}}; };
    const json ports = post(korvane.port(), "/car_access/api/initialize-devices",
                            {{"deviceList", {entry("key"), entry("car")}}, {"startPort", korvane.port() + 70}});
    post(korvane.port(), "/car_access/api/advertise", {{"comPort", sim.pty("key")}});
    const json link = post(korvane.port(), "/car_access/api/scan", {{"comPort", sim.pty("car")}});
    const std::string path = o.fixed ? "fixed " + std::to_string(o.metres) : "walk " + std::to_string(o.speed);
    for (const std::string& command : {"ranging " + path, "ranging noise " + std::to_string(o.noise)})
      if (sim.control("car", command).rfind("ok", 0) != 0) throw std::runtime_error("the simulator refused " + command);
    korvane::test::WsTestClient stream(ports[1].get<int>());
    const json setup = post(korvane.port(), "/channel-sounding/api/channel-sounding/setup",
                            {{"carNodeComport", sim.pty("car")}, {"connectionRole", link["connection_role"]},
                             {"connectionHandle", link["connection_handle"]}});
    if (!setup.value("success", false)) throw std::runtime_error("setup: " + setup.dump());
    post(korvane.port(), "/channel-sounding/api/channel-sounding", {{"carNodeComport", sim.pty("car")}, {"enable", true}});

    std::vector<double> errors;
    size_t unmatched = 0;
    const auto started = std::chrono::steady_clock::now();
    while (errors.size() < o.results) {
      const auto text = stream.next(10s);
      if (!text) throw std::runtime_error("no distance for 10 s");
      const auto measured = distance_of(*text);
      if (!measured) continue;
      // The measurement's own true distance, as long as the simulator's last one is this one.
      double truth = o.metres;
      if (!o.fixed) {
        const std::string status = sim.control("car", "ranging status");
        const json s = json::parse(status.substr(3));
        if (s["last_distance"].is_null() || std::lround(s["last_distance"].get<double>() * 100) != std::lround(*measured * 100)) {
          ++unmatched;
          continue;
        }
        truth = s["last_true_distance"].get<double>();
      }
      errors.push_back(*measured - truth);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    post(korvane.port(), "/channel-sounding/api/channel-sounding", {{"carNodeComport", sim.pty("car")}, {"enable", false}});

    const double n = double(errors.size());
    double bias = 0;
    for (double e : errors) bias += e;
    bias /= n;
    double var = 0;
    for (double e : errors) var += (e - bias) * (e - bias);
    const double sd = errors.size() > 1 ? std::sqrt(var / (n - 1)) : 0;
    std::vector<double> absolute;
    for (double e : errors) absolute.push_back(std::fabs(e));
    std::sort(absolute.begin(), absolute.end());

    std::printf("Channel Sounding accuracy, %s, simulator noise sigma %.3f m, %zu results in %.1f s (%zu skipped: a newer measurement "
                "had come before its truth was read)\n",
                o.fixed ? ("fixed distance " + std::to_string(o.metres) + " m").c_str()
                        : ("key walking its path at " + std::to_string(o.speed) + " m/s, truth from the control socket").c_str(),
                o.noise, errors.size(), seconds, unmatched);
    std::printf("  count %zu  bias %+.4f m  sd %.4f m  p50 |error| %.4f m  p95 |error| %.4f m\n", errors.size(), bias, sd,
                percentile(absolute, 0.5), percentile(absolute, 0.95));
    // The histogram of the errors, 21 bins around 0 as the view draws it.
    const double largest = std::max(0.05, absolute.back());
    const int bins = 21;
    const double width = 2 * largest / bins;
    std::vector<int> counts(bins, 0);
    for (double e : errors) counts[size_t(std::clamp(int(std::floor((e + largest) / width)), 0, bins - 1))]++;
    const int most = *std::max_element(counts.begin(), counts.end());
    for (int i = 0; i < bins; ++i)
      std::printf("  %+7.3f .. %+7.3f m %5d %s\n", -largest + i * width, -largest + (i + 1) * width, counts[size_t(i)],
                  std::string(size_t(40 * counts[size_t(i)] / std::max(1, most)), '#').c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_cs_accuracy: %s\n", e.what());
    return 1;
  }
}

#pragma once
// /connection-monitor/api/connection-monitor: a monitor board follows the connection a car board
// serves, and stops following it again.
#include "car_access/request_loop.hpp"
#include "common/json_text.hpp"
#include "web/http_types.hpp"

namespace car_access {

class ConnectionMonitor {
 public:
  // `enable` true starts monitoring, false stops it.
  static Task<korvane::web::HttpResponse> post(const korvane::web::HttpRequest& request, Waiting& waiting);

  static void print_start_event(const korvane::ordered_json& record);
  // The monitor's role: peripheral (1) when the car is central (8), central (2) otherwise.
  static int monitor_role(int64_t car_connection_role);
  // 1.42 times the round-trip time, in microseconds, truncated.
  static int64_t time_delta(double rtt_seconds);
};

}  // namespace car_access

#pragma once
// /car_access/api/handover: moves a live connection from the serving board to a candidate board.
#include <cstdint>

#include "car_access/request_loop.hpp"
#include "web/http_types.hpp"

namespace car_access {

class Handover {
 public:
  // Twice the round-trip time plus 5 ms, in microseconds, halves rounded to even.
  static int64_t calculate_time_offset(double rtt_seconds);

  // Runs every step in the request; answers {"success": true} or the first failure's message.
  static Task<korvane::web::HttpResponse> post(const korvane::web::HttpRequest& request, Waiting& waiting);
};

}  // namespace car_access

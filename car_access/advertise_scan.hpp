#pragma once
// /car_access/api/advertise and /car_access/api/scan: the key board advertises, the car board
// scans for it by name and connects.
#include <string_view>

#include "car_access/request_loop.hpp"
#include "common/json_text.hpp"
#include "web/http_types.hpp"

namespace car_access {

inline constexpr std::string_view kPeerName = "Key Node";

// Whether the first Complete Local Name in the advertising data (a sequence of byte values) is
// exactly `peer_name`. Data that is cut short, holds no such name, or whose name is not valid
// UTF-8 does not match.
bool search_peer_name(const korvane::ordered_json& data, std::string_view peer_name);

class Advertise {
 public:
  // Starts advertising on every open board on `comPort`; answers the body.
  static Task<korvane::web::HttpResponse> post(const korvane::web::HttpRequest& request, Waiting& waiting);
};

class Scan {
 public:
  // Scans on every open board on `comPort` until it connects to "Key Node" as central or is
  // connected to as peripheral; answers the link-established record, null when none came (or the
  // boards were closed meanwhile), [] when no open board has the port.
  static Task<korvane::web::HttpResponse> post(const korvane::web::HttpRequest& request, Waiting& waiting);
};

}  // namespace car_access

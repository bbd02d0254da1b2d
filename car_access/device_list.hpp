#pragma once
// GET /car_access/api/devices: the boards the car-access set holds open, so a page that was
// reloaded, or opened in a second tab, learns what is open and where each board streams.
#include "web/http_types.hpp"

namespace car_access {

class DeviceList {
 public:
  // {"devices": [{"port", "identifier", "serial_number", "role", "capabilities", "websocket_port",
  // "state", "message"}]} in the order the boards were opened; "state" is "open", or "gone" once
  // the board's port has failed, with the cause in "message" (null while open).
  static korvane::web::HttpResponse get(const korvane::web::HttpRequest& request);
};

}  // namespace car_access

#pragma once
// /car_access/api/initialize-devices: opens the chosen boards, each with its own message
// WebSocket, and closes them all again.
#include <mutex>

#include "car_access/request_loop.hpp"
#include "web/http_types.hpp"

namespace car_access {

class InitializeDevices {
 public:
  // Resets every board of `deviceList` at once, then opens them in order, each streaming on the
  // first free port from startPort + i (without startPort, on a port the system picks); answers
  // the ports, one per entry. Each entry's "role" stays on its board for GET
  // /car_access/api/devices. While boards are open it answers their ports and opens nothing.
  // Opening and closing run one after the other on the request loop's boards thread.
  static Task<korvane::web::HttpResponse> post(const korvane::web::HttpRequest& request, Waiting& waiting);
  // Ends every scan, wait and forwarding thread on the open boards, then closes them.
  static Task<korvane::web::HttpResponse> del(const korvane::web::HttpRequest& request, Waiting& waiting);

  // Closes every open board; what DELETE and the program's end do.
  static void close_all();

  // While the lock is held no board of the set is opened or closed. A discovery holds it, so it
  // neither resets a board that is being opened nor lists one that is being closed.
  static std::unique_lock<std::mutex> hold_boards();

  // The first free port from `start`, each port in use noted on the console.
  static int get_free_port(int start);
  static bool is_port_in_use(int port);
};

}  // namespace car_access

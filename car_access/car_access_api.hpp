#pragma once
// The car-access resource set on the main program's HTTP application.
#include "web/router.hpp"

namespace car_access {

// Registers the car-access resources on `app`.
void build_api(korvane::web::Router& app);

// Ends every demonstration still running and closes the open boards; the program's end calls it
// before the HTTP server stops, so no request waits on a board that is gone.
void shutdown();

}  // namespace car_access

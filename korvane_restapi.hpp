#pragma once
// The main program's own REST resources under /korvane/api.
#include "web/router.hpp"

namespace korvane {

// Registers the resources of /korvane/api on `app`. The discovery resources
// (/korvane/api/available-devices, /korvane/api/events-list) are registered here too once they
// exist.
void build_api(web::Router& app);

}  // namespace korvane

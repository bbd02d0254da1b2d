#pragma once
// The REST resources korvane serves and the OpenAPI document that describes them and the proxy
// program's. Both live here so that a new resource set is added beside its description; a test
// holds the document against the routers of both programs.
#include <memory>
#include <string_view>

#include "web/http_types.hpp"
#include "web/router.hpp"

namespace korvane {

class Devices;

inline constexpr const char* API_DOCUMENT_PATH = "/korvane/api/openapi.json";

// The document's JSON text, compiled in from korvane/openapi.json.
std::string_view api_document_text();

// GET /korvane/api/openapi.json.
web::HttpResponse ApiDocument(const web::HttpRequest& request);

// Every REST resource of korvane: its own under /korvane/api, the car-access set when
// INC_CAR_ACCESS, and the document. The UI files are the shell's fallback, not resources. The
// discovery resource is returned, for the program to stop at shutdown.
std::shared_ptr<Devices> add_rest_resources(web::Router& app);

}  // namespace korvane

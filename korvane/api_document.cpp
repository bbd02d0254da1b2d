#include "korvane/api_document.hpp"

#include <string>

#include "car_access/car_access_api.hpp"
#include "korvane/capture_routes.hpp"
#include "korvane/korvane_restapi.hpp"
#include "startup/korvane_config.hpp"

namespace korvane {

web::HttpResponse ApiDocument(const web::HttpRequest&) {
  web::HttpResponse response;
  response.body = std::string(api_document_text());
  // A new build on the same port serves a new document, so browsers ask again.
  response.headers.emplace_back("Cache-Control", "no-cache");
  return response;
}

std::shared_ptr<Devices> add_rest_resources(web::Router& app) {
  auto devices = build_api(app);
  add_capture_routes(app, devices);
  if (INC_CAR_ACCESS) car_access::build_api(app);
  app.add(API_DOCUMENT_PATH, "GET", ApiDocument);
  return devices;
}

}  // namespace korvane

#include "korvane_restapi.hpp"

#include <string>

#include "korvane_config.hpp"

namespace korvane {
namespace {

web::HttpResponse KorvaneVersion(const web::HttpRequest&) {
  web::HttpResponse response = web::HttpResponse::json(ordered_json{{"version", std::string(APP_VERSION)}});
  response.body += '\n';  // the resources' answers end with a line feed
  return response;
}

}  // namespace

void build_api(web::Router& app) { app.add("/korvane/api/version", "GET", KorvaneVersion); }

}  // namespace korvane

#pragma once
// What every car-access resource shares: the component's folder, the path of the log file one
// initialisation writes, and reading request bodies and writing answers.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_text.hpp"
#include "web/http_types.hpp"

namespace car_access {

using korvane::ordered_json;

class Base {
 public:
  static constexpr std::string_view LAST_CONFIGURATION = "last_configuration.json";

  // `car_access` under the program's resource root (the root that holds ui/browser), or under the
  // user's state folder when the program folder is not writable (an installed package).
  static std::filesystem::path current_dir();
  // <cwd>/restapi_log/MM_DD_YYYY_HH_MM_SS_restapi.log, absolute; the folder is created.
  static std::filesystem::path get_logging_file_path();
};

// The request body as a JSON object; anything else is a failure of the request (500).
ordered_json body_object(const korvane::web::HttpRequest& request);
// The text under `key`; a missing key or another type is a failure of the request (500).
std::string required_text(const ordered_json& body, const char* key);
// The integer under `key`; a missing key or another type is a failure of the request (500).
int64_t required_integer(const ordered_json& body, const char* key);

korvane::web::HttpResponse answer(const ordered_json& value);
// {"success": false, "message": message}, status 200.
korvane::web::HttpResponse failure(const std::string& message);

}  // namespace car_access

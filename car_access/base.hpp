#pragma once
// The car-access component's folder and the path of the log file one initialisation writes.
#include <filesystem>
#include <string_view>

#include "common/json_text.hpp"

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

}  // namespace car_access

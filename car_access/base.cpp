#include "car_access/base.hpp"

#include <ctime>

#include "common/log_files.hpp"
#include "platform/local_time.hpp"
#include "startup/korvane_config.hpp"

namespace car_access {
namespace fs = std::filesystem;

// Beside the program in a staged tree; in the user's state folder when the program is installed.
fs::path Base::current_dir() { return korvane::writable_folder() / "car_access"; }

fs::path Base::get_logging_file_path() {
  const fs::path folder = fs::absolute(fs::current_path() / "restapi_log");
  korvane::create_private_folder(folder);
  const std::time_t now = std::time(nullptr);
  const std::tm local = korvane::platform::local_time(now);
  char text[40];
  std::strftime(text, sizeof text, "%m_%d_%Y_%H_%M_%S_restapi.log", &local);
  // Each initialisation starts a file, and each file rolls over into backups: the folder keeps as
  // many of them across starts as a program's log folder does.
  const fs::path file = folder / text;
  korvane::bound_log_files(folder, {"##_##_####_##_##_##", "_restapi.log"}, korvane::LOG_FILES_KEPT, file);
  return file;
}

}  // namespace car_access

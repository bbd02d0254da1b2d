#include "startup/korvane_config.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/executable_path.hpp"

namespace korvane {

std::filesystem::path program_folder() {
  const auto exe = platform::executable_path();
  if (exe.empty()) return std::filesystem::current_path();
  return exe.parent_path();
}

std::filesystem::path writable_folder() {
  auto folder = program_folder();
  if (::access(folder.c_str(), W_OK) == 0) return folder;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') return std::filesystem::path(state) / "korvane";
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local" / "state" / "korvane";
  return std::filesystem::temp_directory_path() / ("korvane-" + std::to_string(::getuid()));
}

}  // namespace korvane

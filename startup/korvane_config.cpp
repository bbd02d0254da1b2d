#include "startup/korvane_config.hpp"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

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

#if defined(_WIN32)

// An installed program under Program Files may not write beside itself: its logs go to the
// user's local application data.
std::filesystem::path writable_folder() {
  auto folder = program_folder();
  if (::_waccess(folder.c_str(), 2) == 0) return folder;
  if (const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA"); local && *local) return std::filesystem::path(local) / "korvane";
  return std::filesystem::temp_directory_path() / "korvane";
}

#else

std::filesystem::path writable_folder() {
  auto folder = program_folder();
  if (::access(folder.c_str(), W_OK) == 0) return folder;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') return std::filesystem::path(state) / "korvane";
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local" / "state" / "korvane";
  return std::filesystem::temp_directory_path() / ("korvane-" + std::to_string(::getuid()));
}

#endif

}  // namespace korvane

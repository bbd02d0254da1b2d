#pragma once
// The program log both programs set up before anything else: one size-rotating file per run in
// the program folder's `logs`, and INFO and above on standard error.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/log_files.hpp"

namespace korvane {

inline constexpr std::uintmax_t PROGRAM_LOG_MAX_BYTES = 104857600;
inline constexpr int PROGRAM_LOG_BACKUP_COUNT = 1000;
// Files of one program kept in the log folder across all its starts, the running one included.
inline constexpr int PROGRAM_LOG_FILES_KEPT = LOG_FILES_KEPT;

// Sets up the log in `logs` of the program folder, the file named from the start time followed
// by `suffix` ("_wsp.log"); returns the file's path.
std::filesystem::path setup_logging(std::string_view suffix);

struct ProgramLogOptions {
  std::filesystem::path folder;
  std::string suffix;
  std::uintmax_t max_bytes = PROGRAM_LOG_MAX_BYTES;
  int backup_count = PROGRAM_LOG_BACKUP_COUNT;
  int files_kept = PROGRAM_LOG_FILES_KEPT;
  // Rolled files are compressed, so the files kept hold a longer stretch of a busy run.
  RolledFiles rolled = RolledFiles::compressed;
  bool console = true;
};

// The program's log files: "MMDDYYYYhhmmss{suffix}" and their numbered backups.
LogFileKind program_log_kind(std::string_view suffix);
// Also bounds the folder to `files_kept` of the program's files, now and at every roll-over.
std::filesystem::path setup_logging(const ProgramLogOptions& options);

// Writes out what the log sinks hold (flush_log_sinks); they buffer and are otherwise written
// every 100 ms, and at once for WARNING and above.
void flush_program_log();

// "MMDDYYYYhhmmss" of the given local time followed by the suffix.
std::string log_file_name(const std::tm& local_time, std::string_view suffix);

}  // namespace korvane

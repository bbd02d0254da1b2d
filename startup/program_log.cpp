#include "startup/program_log.hpp"

#include <cstdio>
#include <ctime>

#include "common/logging.hpp"
#include "platform/local_time.hpp"
#include "startup/korvane_config.hpp"

namespace korvane {

std::string log_file_name(const std::tm& t, std::string_view suffix) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d%02d%04d%02d%02d%02d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900,
                t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(stamp) + std::string(suffix);
}

LogFileKind program_log_kind(std::string_view suffix) { return {"##############", std::string(suffix)}; }

std::filesystem::path setup_logging(const ProgramLogOptions& options) {
  create_private_folder(options.folder);
  std::time_t now = std::time(nullptr);
  const std::tm local = platform::local_time(now);
  auto file = options.folder / log_file_name(local, options.suffix);

  if (options.files_kept > 0) bound_log_files(options.folder, program_log_kind(options.suffix), options.files_kept, file);
  log::add_sink(make_rotating_file_sink(file, options.max_bytes, options.backup_count, options.rolled));
  if (options.console) log::add_sink(make_console_sink());
  return file;
}

std::filesystem::path setup_logging(std::string_view suffix) {
  ProgramLogOptions options;
  options.folder = writable_folder() / "logs";
  options.suffix = std::string(suffix);
  return setup_logging(options);
}

void flush_program_log() { flush_log_sinks(); }

}  // namespace korvane

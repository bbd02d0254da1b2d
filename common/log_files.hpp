#pragma once
// The sinks of the program log and the device logs: the two layouts, a size-rotating file and
// standard error, both buffered and written out on flush.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

namespace korvane {

// Level names as the log readers know them: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string_view level_name(spdlog::level::level_enum level);

// The file sink alone, with the file layout: rolls over before a record would make the file reach
// `max_bytes`, keeping `backup_count` older files as name.1 (newest) ... name.N.
spdlog::sink_ptr make_rotating_file_sink(const std::filesystem::path& file, std::uintmax_t max_bytes,
                                         int backup_count);

// Standard error at INFO and above, with the console layout.
spdlog::sink_ptr make_console_sink();

}  // namespace korvane

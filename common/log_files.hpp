#pragma once
// The sinks of the program log and the device logs: the two layouts, a size-rotating file and
// standard error, both buffered and written out on flush.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

namespace korvane {

// Level names as the log readers know them: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string_view level_name(spdlog::level::level_enum level);

// The file sink alone, with the file layout: rolls over before a record would make the file reach
// `max_bytes`, keeping `backup_count` older files as name.1 (newest) ... name.N.
// `after_rotate`, when given, runs after each roll-over (the program log prunes its folder there).
// Files are created readable by their owner only: they may hold what boards and clients sent.
spdlog::sink_ptr make_rotating_file_sink(const std::filesystem::path& file, std::uintmax_t max_bytes,
                                         int backup_count, std::function<void()> after_rotate = {});

// One rotating file sink per file while anyone holds it: every caller naming the same file (the
// boards of one car-access initialisation share their log) gets the same sink, so the size limit and
// the roll-over hold for the file as a whole. The first caller's limits hold.
spdlog::sink_ptr shared_rotating_file_sink(const std::filesystem::path& file, std::uintmax_t max_bytes, int backup_count);

// Creates `folder` (and its parents) when missing; a folder created here is its owner's alone.
void create_private_folder(const std::filesystem::path& folder);

// A record's text as log lines show it: line breaks inside it become \n and \r, so no text a
// board or a client sent can start a line of its own; leading and trailing ones stay as they are.
void append_log_text(spdlog::memory_buf_t& dest, std::string_view text);

// Standard error at INFO and above, with the console layout.
spdlog::sink_ptr make_console_sink();

}  // namespace korvane

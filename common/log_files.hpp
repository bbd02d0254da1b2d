#pragma once
// The sinks of the program log and the device logs: their layouts, a size-rotating file and
// standard error, both fed by the log writer's thread (common/log_queue.hpp), buffered and written
// out on flush, every 100 ms and at once for WARNING and above; and the bound on how many files of
// one kind a log folder keeps.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

namespace korvane {

// Files of one log kept in its folder across all starts, the running one included: a new name per
// start and backups per name would otherwise fill the disk. Compressed backups are not counted
// among them but by the room they take: they stay while all the log's files take at most
// LOG_BYTES_KEPT on disk, as much as LOG_FILES_KEPT full files of 100 MiB, which holds more than
// an hour of ten boards at line rate where the files alone held two minutes.
inline constexpr int LOG_FILES_KEPT = 20;
inline constexpr std::uintmax_t LOG_BYTES_KEPT = std::uintmax_t{LOG_FILES_KEPT} * 100 * 1024 * 1024;

// Level names as the log readers know them: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string_view level_name(spdlog::level::level_enum level);

// The file sink alone, with the program log's file layout: rolls over before a record would make
// the file reach `max_bytes`, keeping `backup_count` older files as name.1 (newest) ... name.N.
// Files are created readable by their owner only: they may hold what boards and clients sent.
// Written out every 100 ms while anyone holds the sink.
// How a rotating file sink keeps the files it rolls over.
enum class RolledFiles {
  plain,       // name.1 ... name.N as they were written
  compressed,  // name.1.zst ... name.N.zst: zstd frames that `zstdcat` reads. A rolled file is
               // compressed on a thread of its own, so the thread that logs never waits for it;
               // until then it lies beside the others as name.pendingK.
};
spdlog::sink_ptr make_rotating_file_sink(const std::filesystem::path& file, std::uintmax_t max_bytes, int backup_count,
                                         RolledFiles rolled = RolledFiles::plain);

// One rotating file sink per file while anyone holds it: every caller naming the same file (the
// boards of one car-access initialisation share their log) gets the same sink, so the size limit and
// the roll-over hold for the file as a whole. The first caller's limits hold.
spdlog::sink_ptr shared_rotating_file_sink(const std::filesystem::path& file, std::uintmax_t max_bytes, int backup_count,
                                           RolledFiles rolled = RolledFiles::plain);

// Waits until every file rolled over so far is compressed and the folder pruned after it.
void finish_log_compression();

// The device logs' layout: "[2026-12-17 15:42:33,123]     root -     INFO - message", line
// breaks of the message kept (its blocks span several lines).
std::unique_ptr<spdlog::formatter> make_device_log_formatter();

// Creates `folder` (and its parents) when missing; a folder created here is its owner's alone.
void create_private_folder(const std::filesystem::path& folder);

// The files of one log in its folder: names made of a time stamp, whose form `stamp` gives with
// '#' for each digit ("##############" for 12172026154233), then `suffix`, and their numbered
// backups (name.1, name.2, ..., compressed ones name.1.zst, ...).
struct LogFileKind {
  std::string stamp;
  std::string suffix;
  bool matches(std::string_view file_name) const;
};

// Deletes the oldest files of `kind` in `folder` (by last write) until `keep` are left, `current`
// counted among them and never deleted; compressed backups (name.N.zst) do not count, but the
// oldest of them go until the kind's files take at most `bytes` on disk.
void prune_log_files(const std::filesystem::path& folder, const LogFileKind& kind, int keep,
                     const std::filesystem::path& current, std::uintmax_t bytes = LOG_BYTES_KEPT);
// Prunes `folder` to `keep` files and `bytes` of `kind` now and again after every roll-over of a
// rotating file sink writing one of them, whoever opened it; `current` is the file about to be
// written.
void bound_log_files(const std::filesystem::path& folder, const LogFileKind& kind, int keep,
                     const std::filesystem::path& current, std::uintmax_t bytes = LOG_BYTES_KEPT);

// How a layout writes the line breaks in a record's text.
enum class LineBreaks {
  escaped_inside,  // as \n and \r, except leading and trailing ones (program logs)
  kept,            // as they are (device logs)
};

// A record's text as log lines show it: no control character reaches the file or the terminal as
// itself, so no text a board or a client sent can move the cursor, hide text or start a line of its
// own. Line breaks go as `breaks` says; every other control character (U+0000 to U+001F, U+007F,
// U+0080 to U+009F) is written as \u001b and the like. Text without them is copied as it is.
void append_log_text(spdlog::memory_buf_t& dest, std::string_view text, LineBreaks breaks = LineBreaks::escaped_inside);
void append_log_text(std::string& dest, std::string_view text, LineBreaks breaks = LineBreaks::escaped_inside);

// Standard error at INFO and above, with the console layout; written out every 100 ms while
// anyone holds it.
spdlog::sink_ptr make_console_sink();

// Writes out every queued line and every sink the log writer keeps written; they buffer, and are otherwise written
// every 100 ms and at once for WARNING and above.
void flush_log_sinks();

}  // namespace korvane

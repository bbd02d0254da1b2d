#pragma once
// Named loggers over spdlog. Every logger writes to one process-wide set of sinks (the "root"
// handlers), so the program log and the device log files attached later see every named logger.
// The file and console sinks are written off the logging threads (common/log_queue.hpp).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace korvane::log {

// The logger of that name, created on first use; the empty name is the root (default) logger.
std::shared_ptr<spdlog::logger> get(std::string_view name = {});
// The root logger, looked up once: it is used on hot paths.
inline const std::shared_ptr<spdlog::logger>& root() {
  static const std::shared_ptr<spdlog::logger> logger = get();
  return logger;
}

// Attach or detach a process-wide sink. Every logger's level follows the most verbose sink
// attached, so nothing is formatted while no sink would take it.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Lines logged together by a hot path: their texts are built in one buffer and queued for the
// sinks together, under one lock. Reused from batch to batch, so it stops allocating.
class LineBatch {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::size_t begin, end;
  };

  // Starts a line; its text is what is appended to the returned buffer until the next call.
  std::string& open_line(spdlog::level::level_enum level) {
    close_line();
    lines_.push_back({level, text_.size(), std::string::npos});
    return text_;
  }
  void clear() {
    text_.clear();
    lines_.clear();
  }
  bool empty() const { return lines_.empty(); }
  std::size_t size() const { return lines_.size(); }
  const std::vector<Line>& lines() const {
    close_line();
    return lines_;
  }
  std::string_view text(const Line& line) const { return std::string_view(text_).substr(line.begin, line.end - line.begin); }
  // Gives the lines and their text to `text` and `lines` and takes those instead, emptied: the
  // log queue takes a batch without copying it and hands back buffers that have grown already.
  void exchange(std::string& text, std::vector<Line>& lines) {
    close_line();
    text_.swap(text);
    lines_.swap(lines);
    clear();
  }

 private:
  void close_line() const {
    if (!lines_.empty() && lines_.back().end == std::string::npos) lines_.back().end = text_.size();
  }
  std::string text_;
  mutable std::vector<Line> lines_;
};

// Writes the batch's lines to every sink as `logger` would, with one time stamp for all of them,
// and empties it.
void write(const spdlog::logger& logger, LineBatch& batch);

// The board a thread works for (its serial port name), set for the thread's life or a call's:
// records logged meanwhile belong to that board, and only that board's device log takes them.
// A scope for the board the thread already works for changes nothing, and the thread's name keeps
// its memory, so the I/O loop's scope per completion allocates nothing.
class BoardScope {
 public:
  explicit BoardScope(std::string_view board);
  ~BoardScope();
  BoardScope(const BoardScope&) = delete;
  BoardScope& operator=(const BoardScope&) = delete;

 private:
  bool changed_ = false;
  std::string previous_;
};
// The calling thread's board, empty when it works for none.
const std::string& current_board();

// A logger named like the root that writes to the process-wide sinks with `board` as the board
// of every record, whichever thread logs it (the device API, called from REST workers).
std::shared_ptr<spdlog::logger> board_logger(const std::string& board, spdlog::level::level_enum level);

// `inner` receiving only the records that belong to `board`.
spdlog::sink_ptr board_sink(spdlog::sink_ptr inner, std::string board);

// A plain standard-error sink at the given level ("%l: %v"); used by command-line tools.
spdlog::sink_ptr add_stderr_sink(spdlog::level::level_enum level);

}  // namespace korvane::log

#pragma once
// Named loggers over spdlog. Every logger writes to one process-wide set of sinks (the "root"
// handlers), so the program log and the device log files attached later see every named logger.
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

// Lines logged together by a hot path: their texts are built once, in one buffer, and every sink
// takes the whole batch under one lock. Reused from batch to batch, so it stops allocating.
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
  // Rewrites every line's text as log lines show it (append_log_text of common/log_files.hpp),
  // once for all the sinks that take the batch.
  void escape_texts();

 private:
  void close_line() const {
    if (!lines_.empty() && lines_.back().end == std::string::npos) lines_.back().end = text_.size();
  }
  std::string text_;
  std::string escaped_;
  mutable std::vector<Line> lines_;
};

// A sink that takes a batch of lines at once, their texts already escaped; the others get the
// lines one by one.
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  virtual void log_batch(std::string_view logger_name, spdlog::log_clock::time_point time, const LineBatch& batch) = 0;
};

// Writes the batch's lines to every sink as `logger` would, with one time stamp for all of them,
// and empties it. Their texts are escaped once here, not by each sink.
void write(const spdlog::logger& logger, LineBatch& batch);
// The board a thread works for (its serial port name), set for the thread's life or a call's:
// records logged meanwhile belong to that board, and only that board's device log takes them.
class BoardScope {
 public:
  explicit BoardScope(std::string board);
  ~BoardScope();
  BoardScope(const BoardScope&) = delete;
  BoardScope& operator=(const BoardScope&) = delete;

 private:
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

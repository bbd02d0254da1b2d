#pragma once
// The sinks written off the threads that log, and the queue that feeds them (common/logging.cpp).
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

namespace korvane::log {

// One logged record as a queued sink takes it.
struct Record {
  spdlog::log_clock::time_point time;
  spdlog::level::level_enum level;
  std::string_view logger_name;
  std::string_view board;  // the board it belongs to (BoardScope), empty for none
  std::string_view text;   // as it was logged, not yet escaped
  // Whether `text` holds nothing a layout writes otherwise, so that every layout copies it as it
  // is: worked out by the first sink that lays it out, for the others; -1 until then.
  mutable signed char plain = -1;
};

// A sink written off the threads that log. The process-wide loggers copy each record into one
// queue shared by all threads, so a board thread neither lays out nor writes a line and the lines
// of every file keep the order they were logged in; the log writer thread hands the queued
// records on to the sinks that take them every 100 ms, sooner when much is queued, and at every
// flush, attach and detach. A logger of its own may also log to such a sink directly.
class QueuedSink : public spdlog::sinks::sink {
 public:
  // The records of one round of the writer that reach this sink, in the order they were logged.
  virtual void take(const std::vector<const Record*>& records) = 0;
  // Writes out what the sink holds.
  virtual void write_out() = 0;
  // Hands on every record queued so far, then writes out: what was logged before is in the file.
  void flush() override;
};

// Has the writer thread write `sink` out every 100 ms while anyone else holds it.
void keep_written(const std::shared_ptr<QueuedSink>& sink);
// Hands on every queued record and writes out every sink kept written and every attached sink:
// the lines logged before the call are in their files.
void flush_all();

}  // namespace korvane::log

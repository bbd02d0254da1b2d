#pragma once
// Helpers shared by the codec tests: hex text → bytes, and a capturing log sink.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "common/logging.hpp"
#include "tesk/bytes.hpp"

namespace codec_test {

// "FE 00 00 39" or "FE:00:00:39" or "FE000039" → bytes.
inline tesk::Bytes hx(std::string_view text) {
  tesk::Bytes out;
  int pending = -1;
  for (char c : text) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) continue;
    if (pending < 0) pending = d;
    else {
      out.push_back(static_cast<uint8_t>(pending * 16 + d));
      pending = -1;
    }
  }
  return out;
}

inline std::string nice(const tesk::Bytes& b) { return tesk::nice_bytes(b); }

struct LogLine {
  spdlog::level::level_enum level;
  std::string logger;
  std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Captures every log line (all levels) while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    sink_->set_level(spdlog::level::trace);
    korvane::log::add_sink(sink_);
  }
  ~LogCapture() { korvane::log::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return sink_->lines(); }
  void clear() { sink_->clear(); }
  std::vector<std::string> texts(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  size_t count(spdlog::level::level_enum level) const { return texts(level).size(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace codec_test

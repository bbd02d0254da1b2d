#include "common/logging.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/log_files.hpp"

namespace korvane::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::vector<spdlog::sink_ptr> attached;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  spdlog::level::level_enum level = spdlog::level::off;

  void recompute_level() {
    level = spdlog::level::off;
    for (const auto& s : attached) level = std::min(level, s->level());
    for (auto& [name, logger] : loggers) logger->set_level(level);
  }
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: loggers may be used from exiting threads
  return *r;
}

thread_local std::string this_board;

// Marks each record with its board while the shared sinks take it.
class BoardTaggingSink final : public spdlog::sinks::sink {
 public:
  BoardTaggingSink(std::string board, spdlog::sink_ptr target) : board_(std::move(board)), target_(std::move(target)) {}
  void log(const spdlog::details::log_msg& msg) override {
    BoardScope scope(board_);
    target_->log(msg);
  }
  void flush() override { target_->flush(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::string board_;
  spdlog::sink_ptr target_;
};

class BoardFilterSink final : public spdlog::sinks::sink {
 public:
  BoardFilterSink(spdlog::sink_ptr inner, std::string board) : inner_(std::move(inner)), board_(std::move(board)) {}
  void log(const spdlog::details::log_msg& msg) override {
    if (this_board == board_ && inner_->should_log(msg.level)) inner_->log(msg);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override { inner_->set_formatter(std::move(f)); }

 private:
  spdlog::sink_ptr inner_;
  std::string board_;
};

}  // namespace

BoardScope::BoardScope(std::string board) : previous_(std::exchange(this_board, std::move(board))) {}
BoardScope::~BoardScope() { this_board = std::move(previous_); }
const std::string& current_board() { return this_board; }

std::shared_ptr<spdlog::logger> board_logger(const std::string& board, spdlog::level::level_enum level) {
  auto logger = std::make_shared<spdlog::logger>("root", std::make_shared<BoardTaggingSink>(board, registry().sinks));
  logger->set_level(level);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

spdlog::sink_ptr board_sink(spdlog::sink_ptr inner, std::string board) {
  auto sink = std::make_shared<BoardFilterSink>(inner, std::move(board));
  sink->set_level(inner->level());
  return sink;
}

std::shared_ptr<spdlog::logger> get(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name.empty() ? std::string("root") : std::string(name), r.sinks);
  logger->set_level(r.level);
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(name), logger);
  return logger;
}

void add_sink(const spdlog::sink_ptr& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks->add_sink(sink);
  r.attached.push_back(sink);
  r.recompute_level();
}

void remove_sink(const spdlog::sink_ptr& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks->remove_sink(sink);
  std::erase(r.attached, sink);
  r.recompute_level();
}

void LineBatch::escape_texts() {
  close_line();
  escaped_.clear();
  for (auto& line : lines_) {
    const size_t begin = escaped_.size();
    append_log_text(escaped_, text(line));
    line = {line.level, begin, escaped_.size()};
  }
  text_.swap(escaped_);
}

void write(const spdlog::logger& logger, LineBatch& batch) {
  if (batch.empty()) return;
  batch.escape_texts();
  const auto now = spdlog::log_clock::now();
  const auto& name = logger.name();
  bool flush = false;
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    const auto flush_level = logger.flush_level();
    for (const auto& line : batch.lines()) flush = flush || (flush_level != spdlog::level::off && line.level >= flush_level);
    for (const auto& sink : r.attached) {
      if (auto* whole = dynamic_cast<BatchSink*>(sink.get())) {
        whole->log_batch(name, now, batch);
      } else {
        for (const auto& line : batch.lines()) {
          if (!sink->should_log(line.level)) continue;
          auto text = batch.text(line);
          spdlog::details::log_msg msg(now, {}, name, line.level, spdlog::string_view_t(text.data(), text.size()));
          sink->log(msg);
        }
      }
      if (flush) sink->flush();
    }
  }
  batch.clear();
}

spdlog::sink_ptr add_stderr_sink(spdlog::level::level_enum level) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_pattern("%l: %v");
  sink->set_level(level);
  add_sink(sink);
  return sink;
}

}  // namespace korvane::log

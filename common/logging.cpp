#include "common/logging.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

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

}  // namespace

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

void write(const spdlog::logger& logger, LineBatch& batch) {
  if (batch.empty()) return;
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

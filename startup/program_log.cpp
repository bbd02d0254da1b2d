#include "startup/program_log.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "startup/korvane_config.hpp"

namespace korvane {
namespace {

// Writes the program log's sinks out every 100 ms; stopped and joined at process exit.
class Flusher {
 public:
  ~Flusher() { stop(); }
  void watch(spdlog::sink_ptr sink) {
    {
      std::lock_guard lock(mutex_);
      sinks_.push_back(std::move(sink));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
  }
  void flush_all() {
    std::vector<spdlog::sink_ptr> sinks;
    {
      std::lock_guard lock(mutex_);
      sinks = sinks_;
    }
    for (auto& s : sinks) s->flush();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    flush_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
      auto sinks = sinks_;
      lock.unlock();
      for (auto& s : sinks) s->flush();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<spdlog::sink_ptr> sinks_;
  std::thread thread_;
  bool stopping_ = false;
};

Flusher& flusher() {
  static Flusher f;
  return f;
}

}  // namespace

std::string log_file_name(const std::tm& t, std::string_view suffix) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d%02d%04d%02d%02d%02d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900,
                t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(stamp) + std::string(suffix);
}

namespace {

bool is_program_log(const std::string& name, std::string_view suffix) {
  if (name.size() < 14 + suffix.size()) return false;
  for (size_t i = 0; i < 14; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  std::string_view rest(name);
  rest.remove_prefix(14);
  if (rest.substr(0, suffix.size()) != suffix) return false;
  rest.remove_prefix(suffix.size());
  if (rest.empty()) return true;
  if (rest.front() != '.' || rest.size() < 2) return false;
  for (char c : rest.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

void prune_program_logs(const std::filesystem::path& folder, std::string_view suffix, int keep,
                        const std::filesystem::path& current) {
  namespace fs = std::filesystem;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!is_program_log(name, suffix) || it->path() == current) continue;
    std::error_code time_ec;
    auto when = fs::last_write_time(it->path(), time_ec);
    if (!time_ec) files.emplace_back(when, it->path());
  }
  const size_t others = static_cast<size_t>(std::max(keep - 1, 0));
  if (files.size() <= others) return;
  std::sort(files.begin(), files.end());
  for (size_t i = 0; i + others < files.size(); ++i) fs::remove(files[i].second, ec);
}

std::filesystem::path setup_logging(const ProgramLogOptions& options) {
  create_private_folder(options.folder);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  auto file = options.folder / log_file_name(local, options.suffix);

  std::function<void()> prune;
  if (options.files_kept > 0)
    prune = [folder = options.folder, suffix = options.suffix, keep = options.files_kept, file] {
      prune_program_logs(folder, suffix, keep, file);
    };
  if (prune) prune();
  auto file_sink = make_rotating_file_sink(file, options.max_bytes, options.backup_count, prune);
  log::add_sink(file_sink);
  flusher().watch(file_sink);
  if (options.console) {
    auto console = make_console_sink();
    log::add_sink(console);
    flusher().watch(console);
  }
  return file;
}

std::filesystem::path setup_logging(std::string_view suffix) {
  ProgramLogOptions options;
  options.folder = writable_folder() / "logs";
  options.suffix = std::string(suffix);
  return setup_logging(options);
}

void flush_program_log() { flusher().flush_all(); }

}  // namespace korvane

#include "common/log_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "common/logging.hpp"

namespace korvane {
namespace {

constexpr size_t WRITE_OUT_BYTES = 64 * 1024;

// The two layouts of the program log, written straight into the record's buffer: every relayed
// message is logged, so a general pattern formatter would cost more than the relay itself.
//   file:    "2026-12-17 15:42:33,123 - rtlsnode             - INFO : message"
//   console: "2026-12-17 15:42:33,123: message"
class ProgramLogFormatter final : public spdlog::formatter {
 public:
  explicit ProgramLogFormatter(bool file) : file_(file) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    append_prefix(msg.time, std::string_view(msg.logger_name.data(), msg.logger_name.size()), msg.level, dest);
    append_log_text(dest, std::string_view(msg.payload.data(), msg.payload.size()));
    dest.push_back('\n');
  }

  // Everything of a line before its text.
  template <class Buffer>
  void append_prefix(spdlog::log_clock::time_point time, std::string_view name, spdlog::level::level_enum level,
                     Buffer& dest) {
    using namespace std::chrono;
    const auto since_epoch = time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    if (secs != cached_second_) {
      cached_second_ = secs;
      std::time_t t = static_cast<std::time_t>(secs.count());
      std::tm tm{};
      localtime_r(&t, &tm);
      cached_len_ = std::strftime(cached_, sizeof cached_, "%Y-%m-%d %H:%M:%S", &tm);
    }
    const auto ms = static_cast<unsigned>(duration_cast<milliseconds>(since_epoch - secs).count());
    char millis[4] = {',', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                      static_cast<char>('0' + ms % 10)};
    dest.append(cached_, cached_ + cached_len_);
    dest.append(millis, millis + 4);
    if (file_) {
      append(dest, " - ");
      append(dest, name);
      for (size_t i = name.size(); i < 20; ++i) dest.push_back(' ');
      append(dest, " - ");
      append(dest, level_name(level));
      append(dest, " : ");
    } else {
      append(dest, ": ");
    }
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<ProgramLogFormatter>(file_); }

 private:
  template <class Buffer>
  static void append(Buffer& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
  }

  bool file_;
  std::chrono::seconds cached_second_{-1};
  char cached_[32] = {};
  size_t cached_len_ = 0;
};

std::unique_ptr<spdlog::formatter> make_formatter(bool file) { return std::make_unique<ProgramLogFormatter>(file); }

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log that cannot be written must not take the program down
    }
    done += static_cast<size_t>(n);
  }
}

// Buffers formatted records and writes them in batches: one write per record would cost the
// proxy's relay more than the relay itself.
class BufferedSink : public spdlog::sinks::base_sink<std::mutex>, public log::BatchSink {
 public:
  // Each line's prefix is written in place before its text; no record is built per line.
  void log_batch(std::string_view logger_name, spdlog::log_clock::time_point time, const log::LineBatch& batch) override {
    std::lock_guard lock(mutex_);
    auto* layout = dynamic_cast<ProgramLogFormatter*>(formatter_.get());
    // The lines share their time and logger, so the prefix of one level serves them all.
    std::string& prefix = batch_prefix_;
    auto prefix_level = spdlog::level::off;
    for (const auto& line : batch.lines()) {
      if (!should_log(line.level)) continue;
      const auto text = batch.text(line);
      const size_t before = pending_.size();
      if (layout) {
        if (line.level != prefix_level) {
          prefix.clear();
          layout->append_prefix(time, logger_name, line.level, prefix);
          prefix_level = line.level;
        }
        pending_.append(prefix);
        pending_.append(text);
        pending_.push_back('\n');
      } else {
        spdlog::details::log_msg msg(time, {}, spdlog::string_view_t(logger_name.data(), logger_name.size()), line.level,
                                     spdlog::string_view_t(text.data(), text.size()));
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        pending_.append(formatted.data(), formatted.size());
      }
      appended(before);
    }
  }

 protected:
  // A line was appended to `pending_` from `before` on.
  virtual void appended(size_t before) = 0;
  void flush_() override { write_out(); }
  void write_out() {
    if (pending_.empty()) return;
    write_all(fd(), pending_);
    pending_.clear();
  }
  virtual int fd() const = 0;
  std::string pending_;
  std::string batch_prefix_;
};

class ConsoleSink final : public BufferedSink {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const size_t before = pending_.size();
    pending_.append(formatted.data(), formatted.size());
    appended(before);
  }
  void appended(size_t) override {
    if (pending_.size() >= WRITE_OUT_BYTES) write_out();
  }
  int fd() const override { return STDERR_FILENO; }
};

class RotatingFileSink final : public BufferedSink {
 public:
  RotatingFileSink(std::filesystem::path file, std::uintmax_t max_bytes, int backup_count,
                   std::function<void()> after_rotate)
      : file_(std::move(file)), max_bytes_(max_bytes), backup_count_(backup_count),
        after_rotate_(std::move(after_rotate)) {
    open();
  }
  ~RotatingFileSink() override {
    std::lock_guard lock(mutex_);
    write_out();
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const size_t before = pending_.size();
    pending_.append(formatted.data(), formatted.size());
    appended(before);
  }
  void appended(size_t before) override {
    const std::uintmax_t size = written_ + before;
    if (max_bytes_ > 0 && size > 0 && size + (pending_.size() - before) >= max_bytes_) {
      // The new line opens the next file.
      std::string line = pending_.substr(before);
      pending_.resize(before);
      rotate();
      pending_ = std::move(line);
    }
    if (pending_.size() >= WRITE_OUT_BYTES) {
      written_ += pending_.size();
      write_out();
    }
  }
  void flush_() override {
    written_ += pending_.size();
    write_out();
  }
  int fd() const override { return fd_; }

 private:
  void open() {
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open log file " + file_.string());
    std::error_code ec;
    written_ = std::filesystem::file_size(file_, ec);
    if (ec) written_ = 0;
  }

  std::filesystem::path numbered(int n) const { return file_.string() + "." + std::to_string(n); }

  void rotate() {
    write_out();
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    if (backup_count_ > 0) {
      for (int i = backup_count_ - 1; i >= 1; --i) {
        auto src = numbered(i);
        if (std::filesystem::exists(src, ec)) std::filesystem::rename(src, numbered(i + 1), ec);
      }
      std::filesystem::rename(file_, numbered(1), ec);
    } else {
      std::filesystem::resize_file(file_, 0, ec);
    }
    open();
    if (after_rotate_) after_rotate_();
  }

  std::filesystem::path file_;
  std::uintmax_t max_bytes_;
  int backup_count_;
  std::function<void()> after_rotate_;
  int fd_ = -1;
  std::uintmax_t written_ = 0;
};

}  // namespace

void append_log_text(spdlog::memory_buf_t& dest, std::string_view text) {
  auto is_break = [](char c) { return c == '\n' || c == '\r'; };
  size_t first = 0;
  while (first < text.size() && is_break(text[first])) ++first;
  size_t last = text.size();
  while (last > first && is_break(text[last - 1])) --last;
  dest.append(text.data(), text.data() + first);
  size_t from = first;
  for (size_t i = first; i < last; ++i) {
    if (!is_break(text[i])) continue;
    dest.append(text.data() + from, text.data() + i);
    dest.append(std::string_view(text[i] == '\n' ? "\\n" : "\\r"));
    from = i + 1;
  }
  dest.append(text.data() + from, text.data() + text.size());
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

void create_private_folder(const std::filesystem::path& folder) {
  if (std::filesystem::create_directories(folder))
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

spdlog::sink_ptr make_rotating_file_sink(const std::filesystem::path& file, std::uintmax_t max_bytes,
                                         int backup_count, std::function<void()> after_rotate) {
  auto sink = std::make_shared<RotatingFileSink>(file, max_bytes, backup_count, std::move(after_rotate));
  sink->set_formatter(make_formatter(true));
  sink->set_level(spdlog::level::debug);
  return sink;
}

spdlog::sink_ptr shared_rotating_file_sink(const std::filesystem::path& file, std::uintmax_t max_bytes, int backup_count) {
  // Separate sinks on one file would each count only their own lines and rename the file under
  // the others' open descriptors, so the file would grow to the limit times the number of boards.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::weak_ptr<spdlog::sinks::sink>> open_files;
  const auto key = std::filesystem::absolute(file).lexically_normal();
  std::lock_guard lock(mutex);
  std::erase_if(open_files, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = open_files.find(key); it != open_files.end())
    if (auto sink = it->second.lock()) return sink;
  auto sink = make_rotating_file_sink(key, max_bytes, backup_count);
  open_files[key] = sink;
  return sink;
}

spdlog::sink_ptr make_console_sink() {
  auto console = std::make_shared<ConsoleSink>();
  console->set_formatter(make_formatter(false));
  console->set_level(spdlog::level::info);
  return console;
}

}  // namespace korvane

#include "common/log_files.hpp"

#include <fcntl.h>
#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#endif
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/mman.h>
#include <sys/stat.h>
// For ZSTD_c_stableInBuffer, which Debian's libzstd (1.5) has.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#endif
#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include "common/log_queue.hpp"
#include "common/logging.hpp"
#include "platform/local_time.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Owner-only, appending, not inherited by children.
int open_for_append(const fs::path& file) {
#if defined(_WIN32)
  return ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
#endif
}

#if defined(MAP_POPULATE)
constexpr int POPULATE = MAP_POPULATE;  // a rolled file mapped for compression at once, not a fault a page
#elif !defined(_WIN32)
constexpr int POPULATE = 0;
#endif

// A sink writes its pending lines out once they are this many bytes: a few system calls a round.
constexpr size_t WRITE_OUT_BYTES = 256 * 1024;

// A run of bytes at the end of a buffer. std::string takes it as pointer and length: given as two
// pointers it builds a temporary string first.
void append(std::string& dest, const char* begin, const char* end) { dest.append(begin, static_cast<size_t>(end - begin)); }
void append(spdlog::memory_buf_t& dest, const char* begin, const char* end) { dest.append(begin, end); }
template <class Buffer>
void append(Buffer& dest, std::string_view text) {
  append(dest, text.data(), text.data() + text.size());
}

bool is_break(unsigned char c) { return c == '\n' || c == '\r'; }

// Whether a byte may start something a log line must not hold as it is: a C0 control, DEL, or
// 0xC2, the lead byte of the two-byte UTF-8 form of the C1 controls (and of U+00A0 to U+00BF).
bool to_look_at(unsigned char c) { return c < 0x20 || c == 0x7f || c == 0xc2; }

size_t scalar_next(const char* p, size_t i, size_t n) {
  while (i < n && !to_look_at(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// The first byte from `i` on (before `n`) that to_look_at takes, or `n`. Every relayed message
// passes here, so clean text is skipped a block at a time (32 bytes with AVX2, else 16), the last
// block overlapping the one before it rather than going byte by byte. `hits(p, at)` has a bit per
// byte of the block at `at` that to_look_at takes.
template <size_t block, class Hits>
inline size_t block_next(const char* p, size_t i, size_t n, Hits hits) {
  if (n - i < block) return scalar_next(p, i, n);
  for (; i + block <= n; i += block)
    if (const unsigned bits = hits(p, i)) return i + static_cast<size_t>(__builtin_ctz(bits));
  if (i == n) return n;
  const unsigned bits = hits(p, n - block) >> (i - (n - block));
  return bits ? i + static_cast<size_t>(__builtin_ctz(bits)) : n;
}

#if defined(__x86_64__)
struct Sse2Hits {
  unsigned operator()(const char* p, size_t at) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)), _mm_cmpeq_epi8(v, _mm_set1_epi8(char(0xc2))));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, other)));
  }
};
struct Avx2Hits {
  __attribute__((target("avx2"))) unsigned operator()(const char* p, size_t at) const {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1f)), v);
    const __m256i other =
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7f)), _mm256_cmpeq_epi8(v, _mm256_set1_epi8(char(0xc2))));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(control, other)));
  }
};
size_t sse2_next(const char* p, size_t i, size_t n) { return block_next<16>(p, i, n, Sse2Hits{}); }
// flatten: the scan and its block test are compiled into this function, for AVX2.
__attribute__((target("avx2"), flatten)) size_t avx2_next(const char* p, size_t i, size_t n) {
  return block_next<32>(p, i, n, Avx2Hits{});
}
#endif

size_t next_to_look_at(const char* p, size_t i, size_t n) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? avx2_next(p, i, n) : sse2_next(p, i, n);
#else
  return scalar_next(p, i, n);
#endif
}

template <class Buffer>
void append_escape(Buffer& dest, unsigned char c) {
  if (c == '\n') return append(dest, "\\n");
  if (c == '\r') return append(dest, "\\r");
  static constexpr char hex[] = "0123456789abcdef";
  const char text[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
  append(dest, text, text + 6);
}

template <class Buffer>
void append_text(Buffer& dest, std::string_view text, LineBreaks breaks) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t first = 0, last = n;
  if (breaks == LineBreaks::escaped_inside) {
    while (first < n && is_break(static_cast<unsigned char>(p[first]))) ++first;
    while (last > first && is_break(static_cast<unsigned char>(p[last - 1]))) --last;
  }
  size_t from = 0;  // the start of the run not yet copied; leading breaks belong to it
  for (size_t i = next_to_look_at(p, first, last); i < last; i = next_to_look_at(p, i, last)) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == 0xc2) {
      const auto next = i + 1 < last ? static_cast<unsigned char>(p[i + 1]) : 0;
      if (next < 0x80 || next > 0x9f) {
        ++i;  // U+00A0 and up: printable
        continue;
      }
      append(dest, p + from, p + i);
      append_escape(dest, next);
      i += 2;
      from = i;
      continue;
    }
    if (breaks == LineBreaks::kept && is_break(c)) {
      ++i;
      continue;
    }
    append(dest, p + from, p + i);
    append_escape(dest, c);
    from = ++i;
  }
  append(dest, p + from, p + n);
}

fs::path normal(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

// The folders bounded by bound_log_files, looked up at every roll-over.
struct Bound {
  fs::path folder;
  LogFileKind kind;
  int keep;
  std::uintmax_t bytes;
};
std::mutex bounds_mutex;
std::vector<Bound> bounds;

void prune_after_roll_over(const fs::path& file) {
  const auto path = normal(file);
  const auto name = path.filename().string();
  std::vector<Bound> matching;
  {
    std::lock_guard lock(bounds_mutex);
    for (const auto& b : bounds)
      if (b.folder == path.parent_path() && b.kind.matches(name)) matching.push_back(b);
  }
  for (const auto& b : matching) prune_log_files(b.folder, b.kind, b.keep, path, b.bytes);
}

// Compresses rolled log files with zstd, one at a time in the order they rolled over, on a thread
// of its own at a lower priority than the boards' threads. Each job also moves the older backups
// up by one and prunes the folder, so the numbering and the bounds hold as they do uncompressed.
class Compressor {
 public:
  struct Job {
    fs::path pending;  // the rolled file, renamed out of the live file's way
    fs::path file;     // the live file whose backups it joins
    int backup_count;
  };

  // At process exit: the jobs queued are finished and the thread joined. A file that rolls over
  // after that (a line logged by an exiting thread) is compressed at once by the thread that rolled it.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
  }

  void add(Job job) {
    {
      std::lock_guard lock(mutex_);
      if (!ended_ && (running_ || !stopping_)) {
        jobs_.push_back(std::move(job));
        if (!running_) {
          running_ = true;
          thread_ = std::thread([this] { run(); });
        }
        cv_.notify_all();
        return;
      }
    }
    std::lock_guard lock(late_mutex_);
    handle(job);
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }

 private:
  void run() {
#if defined(__linux__)
    // Nice 10 for this thread alone: board threads come first when the processor is short.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    ::pthread_setname_np(::pthread_self(), "log-compress");
#endif
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Jobs still queued at the end are finished first: they hold lines of the log.
      if (jobs_.empty()) {
        ended_ = true;
        idle_.notify_all();
        return;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      handle(job);
      lock.lock();
      busy_ = false;
      if (jobs_.empty()) idle_.notify_all();
    }
  }

  static fs::path numbered(const fs::path& file, int n, bool zst) {
    return file.string() + "." + std::to_string(n) + (zst ? ".zst" : "");
  }

  void handle(const Job& job) {
    std::error_code ec;
    for (int i = job.backup_count - 1; i >= 1; --i)
      for (bool zst : {true, false})
        if (fs::exists(numbered(job.file, i, zst), ec)) {
          fs::remove(numbered(job.file, i + 1, !zst), ec);
          fs::rename(numbered(job.file, i, zst), numbered(job.file, i + 1, zst), ec);
        }
    const fs::path target = numbered(job.file, 1, true);
    const fs::path partial = target.string() + ".part";
    fs::remove(numbered(job.file, 1, false), ec);
    if (compress(job.pending, partial)) {
      fs::rename(partial, target, ec);
      fs::remove(job.pending, ec);
    } else {
      // Kept as it was written rather than lost.
      fs::remove(partial, ec);
      fs::remove(target, ec);
      fs::rename(job.pending, numbered(job.file, 1, false), ec);
    }
    prune_after_roll_over(job.file);
  }

  bool compress(const fs::path& from, const fs::path& to) {
#if defined(_WIN32)
    // No zstd for Windows among the build machine's packages: the rolled file stays plain.
    (void)from;
    (void)to;
    return false;
#else
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
      ::close(in);
      return false;
    }
    if (out_buffer_.empty()) out_buffer_.resize(ZSTD_CStreamOutSize());
    struct stat st {};
    void* mapped = MAP_FAILED;
    if (::fstat(in, &st) == 0 && st.st_size > 0) mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | POPULATE, in, 0);
    bool ok;
    if (mapped != MAP_FAILED) {
      ok = compress_mapped(static_cast<const char*>(mapped), static_cast<size_t>(st.st_size), out);
      ::munmap(mapped, static_cast<size_t>(st.st_size));
    } else {
      ok = compress_read(in, out);
    }
    ::close(in);
    if (::close(out) != 0) ok = false;
    return ok;
#endif
  }

#if !defined(_WIN32)
  static ZSTD_CCtx* make_context(bool stable_input) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
    // zstd then finds its matches in the mapped file itself instead of copying it into a window.
    if (stable_input) ZSTD_CCtx_setParameter(ctx, ZSTD_c_stableInBuffer, 1);
    return ctx;
  }

  // The whole file at once, as the page cache holds it: neither read into a buffer nor copied
  // by zstd.
  bool compress_mapped(const char* data, size_t size, int out) {
    if (!mapped_ctx_) mapped_ctx_ = make_context(true);
    ZSTD_CCtx_reset(mapped_ctx_, ZSTD_reset_session_only);
    ZSTD_inBuffer input{data, size, 0};
    for (;;) {
      ZSTD_outBuffer output{out_buffer_.data(), out_buffer_.size(), 0};
      const size_t left = ZSTD_compressStream2(mapped_ctx_, &output, &input, ZSTD_e_end);
      if (ZSTD_isError(left) || !write_fully(out, out_buffer_.data(), output.pos)) return false;
      if (left == 0) return true;
    }
  }

  bool compress_read(int in, int out) {
    if (!ctx_) {
      ctx_ = make_context(false);
      in_buffer_.resize(ZSTD_CStreamInSize());
    }
    ZSTD_CCtx_reset(ctx_, ZSTD_reset_session_only);
    bool ok = true;
    for (bool last = false; ok && !last;) {
      const ssize_t n = ::read(in, in_buffer_.data(), in_buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      last = n == 0;
      ZSTD_inBuffer input{in_buffer_.data(), static_cast<size_t>(n), 0};
      for (bool done = false; ok && !done;) {
        ZSTD_outBuffer output{out_buffer_.data(), out_buffer_.size(), 0};
        const size_t left = ZSTD_compressStream2(ctx_, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) ok = false;
        else ok = write_fully(out, out_buffer_.data(), output.pos);
        done = last ? left == 0 : input.pos == input.size;
      }
    }
    return ok;
  }
#endif

  static bool write_fully(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  std::mutex mutex_;
  std::condition_variable cv_, idle_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  bool running_ = false;
  bool ended_ = false;
  std::thread thread_;
  std::mutex late_mutex_;  // jobs handled after the thread ended, one at a time
#if !defined(_WIN32)
  // Used by the compressor's thread, and after it by late jobs.
  ZSTD_CCtx* ctx_ = nullptr;         // for a file read piece by piece
  ZSTD_CCtx* mapped_ctx_ = nullptr;  // for a file mapped whole
#endif
  std::vector<char> in_buffer_, out_buffer_;
};

Compressor& compressor() {
  static Compressor* c = new Compressor;  // never destroyed: a file may roll over while the process exits
  static struct Stop {
    ~Stop() { c->stop(); }
  } stop;
  return *c;
}

// A line's date and time to the second, in `format` (strftime's), looked up and written once for
// every record of that second.
class SecondStamp {
 public:
  explicit SecondStamp(const char* format) : format_(format) {}
  // The text of the second `time` falls in; its milliseconds in `ms`.
  std::string_view text(spdlog::log_clock::time_point time, unsigned& ms) {
    using namespace std::chrono;
    const auto since_epoch = time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    if (secs != second_) {
      second_ = secs;
      std::time_t t = static_cast<std::time_t>(secs.count());
      const std::tm tm = platform::local_time(t);
      len_ = std::strftime(text_, sizeof text_, format_, &tm);
    }
    ms = static_cast<unsigned>(duration_cast<milliseconds>(since_epoch - secs).count());
    return {text_, len_};
  }

 private:
  const char* format_;
  std::chrono::seconds second_{-1};
  char text_[40] = {};
  size_t len_ = 0;
};

// How one record becomes one line: a prefix made of its time, logger and level, then its text as
// append_log_text writes it with the layout's line breaks. Lines logged in the same millisecond by
// one logger at one level share their prefix, so a burst lays it out once.
class LineLayout : public spdlog::formatter {
 public:
  explicit LineLayout(LineBreaks breaks) : breaks_(breaks) {}

  void append_line(const log::Record& r, std::string& dest) {
    const auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(r.time);
    if (ms != prefix_ms_ || r.level != prefix_level_ || !same_name(r.logger_name)) {
      prefix_.clear();
      append_prefix(r.time, r.logger_name, r.level, prefix_);
      prefix_ms_ = ms;
      prefix_level_ = r.level;
      prefix_name_.assign(r.logger_name);
    }
    dest.append(prefix_);
    if (r.plain < 0) r.plain = next_to_look_at(r.text.data(), 0, r.text.size()) == r.text.size();
    if (r.plain) dest.append(r.text);
    else append_text(dest, r.text, breaks_);
    dest.push_back('\n');
  }

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line;
    append_line({msg.time, msg.level, {msg.logger_name.data(), msg.logger_name.size()}, {},
                 {msg.payload.data(), msg.payload.size()}},
                line);
    append(dest, line);
  }

 protected:
  // Everything of a line before its text.
  virtual void append_prefix(spdlog::log_clock::time_point time, std::string_view name, spdlog::level::level_enum level,
                             std::string& dest) = 0;

 private:
  // Logger names are short: compared here rather than in a call of memcmp for every line.
  bool same_name(std::string_view name) const {
    if (name.size() != prefix_name_.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
      if (name[i] != prefix_name_[i]) return false;
    return true;
  }

  LineBreaks breaks_;
  std::string prefix_;
  std::chrono::time_point<spdlog::log_clock, std::chrono::milliseconds> prefix_ms_{};
  spdlog::level::level_enum prefix_level_ = spdlog::level::off;
  std::string prefix_name_;
};

// The two layouts of the program log, written straight into the sink's buffer: every relayed
// message is logged, so a general pattern formatter would cost more than the relay itself.
//   file:    "2026-12-17 15:42:33,123 - rtlsnode             - INFO : message"
//   console: "2026-12-17 15:42:33,123: message"
class ProgramLogLayout final : public LineLayout {
 public:
  explicit ProgramLogLayout(bool file) : LineLayout(LineBreaks::escaped_inside), file_(file) {}
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<ProgramLogLayout>(file_); }

 protected:
  void append_prefix(spdlog::log_clock::time_point time, std::string_view name, spdlog::level::level_enum level,
                     std::string& dest) override {
    unsigned ms = 0;
    const auto stamp = stamp_.text(time, ms);
    const char millis[4] = {',', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                            static_cast<char>('0' + ms % 10)};
    append(dest, stamp);
    append(dest, millis, millis + 4);
    if (file_) {
      append(dest, " - ");
      append(dest, name);
      if (name.size() < 20) dest.append(20 - name.size(), ' ');
      append(dest, " - ");
      append(dest, level_name(level));
      append(dest, " : ");
    } else {
      append(dest, ": ");
    }
  }

 private:
  bool file_;
  SecondStamp stamp_{"%Y-%m-%d %H:%M:%S"};
};

std::unique_ptr<spdlog::formatter> make_layout(bool file) { return std::make_unique<ProgramLogLayout>(file); }

class DeviceLogLayout final : public LineLayout {
 public:
  DeviceLogLayout() : LineLayout(LineBreaks::kept) {}
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<DeviceLogLayout>(); }

 protected:
  void append_prefix(spdlog::log_clock::time_point time, std::string_view name, spdlog::level::level_enum level,
                     std::string& dest) override {
    unsigned ms = 0;
    const auto stamp = stamp_.text(time, ms);
    const char millis[5] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                            static_cast<char>('0' + ms % 10), ']', ' '};
    append(dest, stamp);
    append(dest, millis, millis + 5);
    append_right(dest, name, 9);
    append(dest, " - ");
    append_right(dest, level_name(level), 8);
    append(dest, " - ");
  }

 private:
  // Right-aligned in `width` columns; a longer text is written whole.
  static void append_right(std::string& dest, std::string_view text, size_t width) {
    if (text.size() < width) dest.append(width - text.size(), ' ');
    append(dest, text);
  }

  SecondStamp stamp_{"[%Y-%m-%d %H:%M:%S,"};
};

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

// Lays out the records it takes and writes them in large pieces: one write per record would cost
// the proxy's relay more than the relay itself. The records of the process-wide loggers come from
// the log writer's thread; a logger of its own logs straight into it.
class BufferedSink : public log::QueuedSink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    add({msg.time, msg.level, {msg.logger_name.data(), msg.logger_name.size()}, {}, {msg.payload.data(), msg.payload.size()}});
  }
  void take(const std::vector<const log::Record*>& records) override {
    std::lock_guard lock(mutex_);
    for (const auto* r : records) add(*r);
  }
  void write_out() override {
    std::lock_guard lock(mutex_);
    write_pending();
  }
  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
    layout_ = dynamic_cast<LineLayout*>(formatter_.get());
  }

 protected:
  // A line was appended to `pending_` from `before` on; under `mutex_`.
  virtual void appended(size_t before) = 0;
  // Writes `pending_` out; under `mutex_`.
  virtual void write_pending() = 0;

  void write_to(int fd) {
    if (pending_.empty()) return;
    write_all(fd, pending_);
    pending_.clear();
  }

  std::mutex mutex_;
  std::string pending_;

 private:
  void add(const log::Record& r) {
    const size_t before = pending_.size();
    if (layout_) {
      layout_->append_line(r, pending_);
    } else {
      spdlog::details::log_msg msg(r.time, {}, spdlog::string_view_t(r.logger_name.data(), r.logger_name.size()), r.level,
                                   spdlog::string_view_t(r.text.data(), r.text.size()));
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      pending_.append(formatted.data(), formatted.size());
    }
    appended(before);
  }

  std::unique_ptr<spdlog::formatter> formatter_ = make_layout(true);
  LineLayout* layout_ = static_cast<LineLayout*>(formatter_.get());
};

class ConsoleSink final : public BufferedSink {
 protected:
  void appended(size_t) override {
    if (pending_.size() >= WRITE_OUT_BYTES) write_pending();
  }
  void write_pending() override { write_to(STDERR_FILENO); }
};

class RotatingFileSink final : public BufferedSink {
 public:
  RotatingFileSink(fs::path file, std::uintmax_t max_bytes, int backup_count, RolledFiles rolled)
      : file_(std::move(file)), max_bytes_(max_bytes), backup_count_(backup_count), rolled_(rolled) {
    open();
  }
  ~RotatingFileSink() override {
    std::lock_guard lock(mutex_);
    write_pending();
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void appended(size_t before) override {
    const std::uintmax_t size = written_ + before;
    if (max_bytes_ > 0 && size > 0 && size + (pending_.size() - before) >= max_bytes_) {
      // The new line opens the next file.
      std::string line = pending_.substr(before);
      pending_.resize(before);
      rotate();
      pending_ = std::move(line);
    }
    if (pending_.size() >= WRITE_OUT_BYTES) write_pending();
  }
  void write_pending() override {
    written_ += pending_.size();
    write_to(fd_);
  }

 private:
  void open() {
    fd_ = open_for_append(file_);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open log file " + file_.string());
    std::error_code ec;
    written_ = fs::file_size(file_, ec);
    if (ec) written_ = 0;
  }

  fs::path numbered(int n) const { return file_.string() + "." + std::to_string(n); }

  void rotate() {
    write_to(fd_);
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    if (backup_count_ > 0 && rolled_ == RolledFiles::compressed) {
      // Renamed here, compressed and numbered on the compressor's thread.
      const fs::path pending = file_.string() + ".pending" + std::to_string(++rolled_count_);
      fs::rename(file_, pending, ec);
      open();
      if (!ec) compressor().add({pending, file_, backup_count_});
      return;
    }
    if (backup_count_ > 0) {
      for (int i = backup_count_ - 1; i >= 1; --i) {
        auto src = numbered(i);
        if (fs::exists(src, ec)) fs::rename(src, numbered(i + 1), ec);
      }
      fs::rename(file_, numbered(1), ec);
    } else {
      fs::resize_file(file_, 0, ec);
    }
    open();
    prune_after_roll_over(file_);
  }

  fs::path file_;
  std::uintmax_t max_bytes_;
  int backup_count_;
  RolledFiles rolled_;
  unsigned long rolled_count_ = 0;
  int fd_ = -1;
  std::uintmax_t written_ = 0;
};

}  // namespace

void append_log_text(spdlog::memory_buf_t& dest, std::string_view text, LineBreaks breaks) {
  append_text(dest, text, breaks);
}
void append_log_text(std::string& dest, std::string_view text, LineBreaks breaks) { append_text(dest, text, breaks); }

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

void create_private_folder(const fs::path& folder) {
  if (fs::create_directories(folder)) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

bool LogFileKind::matches(std::string_view name) const {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name.size() < stamp.size() + suffix.size()) return false;
  for (size_t i = 0; i < stamp.size(); ++i)
    if (stamp[i] == '#' ? !digit(name[i]) : name[i] != stamp[i]) return false;
  name.remove_prefix(stamp.size());
  if (!name.starts_with(suffix)) return false;
  name.remove_prefix(suffix.size());
  if (name.empty()) return true;
  if (name.ends_with(".zst")) name.remove_suffix(4);
  if (name.front() != '.' || name.size() < 2) return false;
  return std::all_of(name.begin() + 1, name.end(), digit);
}

void prune_log_files(const fs::path& folder, const LogFileKind& kind, int keep, const fs::path& current,
                     std::uintmax_t bytes) {
  struct File {
    fs::file_time_type when;
    long backup;  // n of name.n, 0 for the file itself
    fs::path path;
    std::uintmax_t size;
  };
  std::vector<File> counted, compressed;
  std::uintmax_t total = 0;
  std::error_code ec;
  const auto current_name = current.filename().string();
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!kind.matches(name)) continue;
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    if (!size_ec) total += size;
    if (name == current_name) continue;
    std::error_code time_ec;
    auto when = fs::last_write_time(it->path(), time_ec);
    if (time_ec) continue;
    const auto dot = name.find('.', kind.stamp.size() + kind.suffix.size());
    File f{when, dot == std::string::npos ? 0 : std::atol(name.c_str() + dot + 1), it->path(), size_ec ? 0 : size};
    (name.ends_with(".zst") ? compressed : counted).push_back(std::move(f));
  }
  // Oldest first; file times are coarse, so of backups written within one tick the higher
  // number, the older one, goes first.
  const auto oldest_first = [](const File& a, const File& b) {
    return a.when != b.when ? a.when < b.when : a.backup > b.backup;
  };
  const auto remove = [&](const File& f) {
    if (fs::remove(f.path, ec)) total -= std::min(total, f.size);
  };
  const size_t others = static_cast<size_t>(std::max(keep - 1, 0));
  if (counted.size() > others) {
    std::sort(counted.begin(), counted.end(), oldest_first);
    for (size_t i = 0; i + others < counted.size(); ++i) remove(counted[i]);
  }
  std::sort(compressed.begin(), compressed.end(), oldest_first);
  for (size_t i = 0; i < compressed.size() && total > bytes; ++i) remove(compressed[i]);
}

void bound_log_files(const fs::path& folder, const LogFileKind& kind, int keep, const fs::path& current,
                     std::uintmax_t bytes) {
  const auto where = normal(folder);
  {
    std::lock_guard lock(bounds_mutex);
    auto same = std::find_if(bounds.begin(), bounds.end(), [&](const Bound& b) {
      return b.folder == where && b.kind.stamp == kind.stamp && b.kind.suffix == kind.suffix;
    });
    if (same != bounds.end()) {
      same->keep = keep;
      same->bytes = bytes;
    } else {
      bounds.push_back({where, kind, keep, bytes});
    }
  }
  prune_log_files(where, kind, keep, current, bytes);
}

std::unique_ptr<spdlog::formatter> make_device_log_formatter() { return std::make_unique<DeviceLogLayout>(); }

spdlog::sink_ptr make_rotating_file_sink(const fs::path& file, std::uintmax_t max_bytes, int backup_count,
                                         RolledFiles rolled) {
  // The compressor is set up before the writer is asked to keep the sink, so at exit it outlives
  // the writer's last round, which may roll the file over.
  if (rolled == RolledFiles::compressed) compressor();
  auto sink = std::make_shared<RotatingFileSink>(file, max_bytes, backup_count, rolled);
  sink->set_level(spdlog::level::debug);
  log::keep_written(sink);
  return sink;
}

spdlog::sink_ptr shared_rotating_file_sink(const fs::path& file, std::uintmax_t max_bytes, int backup_count,
                                           RolledFiles rolled) {
  // Separate sinks on one file would each count only their own lines and rename the file under
  // the others' open descriptors, so the file would grow to the limit times the number of boards.
  static std::mutex mutex;
  static std::map<fs::path, std::weak_ptr<spdlog::sinks::sink>> open_files;
  const auto key = normal(file);
  std::lock_guard lock(mutex);
  std::erase_if(open_files, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = open_files.find(key); it != open_files.end())
    if (auto sink = it->second.lock()) return sink;
  auto sink = make_rotating_file_sink(key, max_bytes, backup_count, rolled);
  open_files[key] = sink;
  return sink;
}

spdlog::sink_ptr make_console_sink() {
  auto console = std::make_shared<ConsoleSink>();
  console->set_formatter(make_layout(false));
  console->set_level(spdlog::level::info);
  log::keep_written(console);
  return console;
}

void flush_log_sinks() { log::flush_all(); }

void finish_log_compression() { compressor().wait_idle(); }

}  // namespace korvane

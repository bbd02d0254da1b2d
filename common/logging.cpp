#include "common/logging.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/log_queue.hpp"

namespace korvane::log {
namespace {

thread_local std::string this_board;

class BoardFilterSink final : public spdlog::sinks::sink {
 public:
  BoardFilterSink(spdlog::sink_ptr inner, std::string board) : inner_(std::move(inner)), board_(std::move(board)) {}
  void log(const spdlog::details::log_msg& msg) override {
    if (this_board == board_ && inner_->should_log(msg.level)) inner_->log(msg);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override { inner_->set_formatter(std::move(f)); }
  const spdlog::sink_ptr& inner() const { return inner_; }
  const std::string& board() const { return board_; }

 private:
  spdlog::sink_ptr inner_;
  std::string board_;
};

// spdlog's levels, trace to off.
constexpr int LEVELS = spdlog::level::n_levels;

// Where the writer hands a queued record: `target` takes the records that `gate` lets through
// (its level, and the target's own), of one board when `board` is set.
struct Route {
  std::shared_ptr<QueuedSink> target;
  spdlog::sink_ptr gate;
  std::optional<std::string> board;
  size_t slot;  // of `target` among the distinct targets of one round
  std::array<bool, LEVELS> level_taken{};  // by `gate` and `target`, as of this round
};

constexpr auto WRITE_PERIOD = std::chrono::milliseconds(100);
// Queued bytes at which the writer is woken before its period ends, and at which a logging thread
// hands the queue on itself rather than let it grow further: no line is ever dropped.
constexpr size_t WAKE_BYTES = size_t{1} << 20;
constexpr size_t MOST_BYTES = size_t{16} << 20;
// Segments of the queue kept for reuse once handed on, and the room they may hold in all.
constexpr size_t SPARE_SEGMENTS = 64;
constexpr size_t SPARE_BYTES = size_t{8} << 20;

// The records of every thread in the order they were logged, and the thread that hands them on.
class Writer {
 public:
  bool routed() const { return routed_.load(std::memory_order_acquire); }

  void append(spdlog::log_clock::time_point time, spdlog::level::level_enum level, std::string_view name,
              std::string_view board, std::string_view text) {
    size_t queued = 0;
    bool wake = false;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty() || queue_.back().batch) queue_.push_back(spare_segment());
      encode(queue_.back().bytes, time, level, name, board, text);
      queued = queued_bytes_ += sizeof(Header) + name.size() + board.size() + text.size();
      wake = note_size(queued);
    }
    after_append(queued, wake);
  }

  // The batch's buffers join the queue as they are, and the batch takes empty ones in exchange.
  void append(spdlog::log_clock::time_point time, std::string_view name, std::string_view board, LineBatch& batch) {
    size_t queued = 0;
    bool wake = false;
    {
      std::lock_guard lock(queue_mutex_);
      Segment segment = spare_segment();
      segment.batch = true;
      segment.time = time;
      segment.name.assign(name);
      segment.board.assign(board);
      batch.exchange(segment.bytes, segment.lines);
      queued = queued_bytes_ += segment.bytes.size() + segment.lines.size() * sizeof(LineBatch::Line);
      queue_.push_back(std::move(segment));
      wake = note_size(queued);
    }
    after_append(queued, wake);
  }

  // Hands every queued record on to the sinks whose routes take it.
  void hand_on() {
    std::lock_guard round(round_mutex_);
    hand_on_locked();
  }

  // Changes the routes once the records queued before are handed on under the old ones.
  template <class Change>
  void change_routes(Change&& change) {
    std::lock_guard round(round_mutex_);
    hand_on_locked();
    change(routes_);
    targets_.clear();
    for (auto& route : routes_) {
      auto same = std::find(targets_.begin(), targets_.end(), route.target.get());
      route.slot = static_cast<size_t>(same - targets_.begin());
      if (same == targets_.end()) targets_.push_back(route.target.get());
    }
    taking_.resize(targets_.size());
    routed_.store(!routes_.empty(), std::memory_order_release);
    if (!routes_.empty()) start();
  }

  void keep(const std::shared_ptr<QueuedSink>& sink) {
    std::lock_guard lock(kept_mutex_);
    std::erase_if(kept_, [](const auto& s) { return s.expired(); });
    kept_.push_back(sink);
    start();
  }

  // Hands on the queue and writes out every sink kept written or routed to.
  void write_everything() {
    std::vector<std::shared_ptr<QueuedSink>> sinks;
    {
      std::lock_guard round(round_mutex_);
      hand_on_locked();
      for (const auto& route : routes_) sinks.push_back(route.target);
    }
    {
      std::lock_guard lock(kept_mutex_);
      for (const auto& s : kept_)
        if (auto sink = s.lock()) sinks.push_back(std::move(sink));
    }
    std::sort(sinks.begin(), sinks.end());
    sinks.erase(std::unique(sinks.begin(), sinks.end()), sinks.end());
    for (const auto& sink : sinks) write_out(*sink);
    // A sink whose last holder was this round closes its file here.
  }

  // At process exit: the thread is joined and what is left written; whatever is logged after that
  // is written at once by the thread that logs it.
  void stop() {
    {
      std::lock_guard lock(wake_mutex_);
      stopping_ = true;
    }
    wake_cv_.notify_all();
    std::thread thread;
    {
      std::lock_guard lock(thread_mutex_);
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
    stopped_.store(true);
    write_everything();
  }

 private:
  struct Header {
    std::int64_t time;
    std::uint32_t text;
    std::uint16_t name, board;
    std::uint8_t level;
  };

  // What the loggers queued in their order: runs of single records, encoded one after the other
  // in `bytes`, and batches, whose text and lines are the LineBatch's own buffers.
  struct Segment {
    bool batch = false;
    std::string bytes;
    std::vector<LineBatch::Line> lines;  // of a batch
    spdlog::log_clock::time_point time;  // of a batch's lines
    std::string name, board;             // of a batch's lines
  };

  // Under the queue's lock: an empty segment, with the room it had when it was last used.
  Segment spare_segment() {
    if (spare_.empty()) return {};
    Segment segment = std::move(spare_.back());
    spare_.pop_back();
    spare_bytes_ -= room_of(segment);
    return segment;
  }

  static void encode(std::string& queue, spdlog::log_clock::time_point time, spdlog::level::level_enum level,
                     std::string_view name, std::string_view board, std::string_view text) {
    const Header h{static_cast<std::int64_t>(time.time_since_epoch().count()), static_cast<std::uint32_t>(text.size()),
                   static_cast<std::uint16_t>(std::min<size_t>(name.size(), UINT16_MAX)),
                   static_cast<std::uint16_t>(std::min<size_t>(board.size(), UINT16_MAX)),
                   static_cast<std::uint8_t>(level)};
    queue.append(reinterpret_cast<const char*>(&h), sizeof h);
    queue.append(name.data(), h.name);
    queue.append(board.data(), h.board);
    queue.append(text.data(), h.text);
  }

  static void decode(const Segment& segment, std::vector<Record>& out) {
    if (segment.batch) {
      for (const auto& line : segment.lines)
        out.push_back({segment.time, line.level, segment.name, segment.board,
                       std::string_view(segment.bytes).substr(line.begin, line.end - line.begin)});
      return;
    }
    const std::string& queue = segment.bytes;
    for (size_t at = 0; at + sizeof(Header) <= queue.size();) {
      Header h;
      std::memcpy(&h, queue.data() + at, sizeof h);
      const char* p = queue.data() + at + sizeof h;
      Record r;
      r.time = spdlog::log_clock::time_point(spdlog::log_clock::duration(h.time));
      r.level = static_cast<spdlog::level::level_enum>(h.level);
      r.logger_name = {p, h.name};
      r.board = {p + h.name, h.board};
      r.text = {p + h.name + h.board, h.text};
      out.push_back(r);
      at += sizeof h + h.name + h.board + h.text;
    }
  }

  // Under the queue's lock: whether this append is the one to wake the writer.
  bool note_size(size_t queued) {
    if (queued < WAKE_BYTES || wake_asked_) return false;
    wake_asked_ = true;
    return true;
  }

  void after_append(size_t queued, bool wake) {
    if (stopped_.load(std::memory_order_relaxed)) return write_everything();
    if (wake) {
      {
        std::lock_guard lock(wake_mutex_);
        wake_ = true;
      }
      wake_cv_.notify_one();
    }
    if (queued >= MOST_BYTES) hand_on();
  }

  void hand_on_locked() {
    {
      std::lock_guard lock(queue_mutex_);
      taken_.swap(queue_);
      queued_bytes_ = 0;
      wake_asked_ = false;
    }
    if (taken_.empty()) return;
    records_.clear();
    for (const auto& segment : taken_) decode(segment, records_);
    // A route's levels are looked up once a round rather than once a record.
    for (auto& route : routes_)
      for (int level = 0; level < LEVELS; ++level)
        route.level_taken[level] = route.gate->should_log(static_cast<spdlog::level::level_enum>(level)) &&
                                   route.target->should_log(static_cast<spdlog::level::level_enum>(level));
    for (auto& list : taking_) list.clear();
    for (const auto& r : records_) {
      const int level = std::clamp(static_cast<int>(r.level), 0, LEVELS - 1);
      for (const auto& route : routes_)
        if (route.level_taken[level] && (!route.board || r.board == *route.board)) taking_[route.slot].push_back(&r);
    }
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (taking_[i].empty()) continue;
      try {
        targets_[i]->take(taking_[i]);
      } catch (const std::exception& e) {
        report(e.what());
      }
    }
    records_.clear();
    recycle(taken_);
  }

  // The segments of a round go back for reuse with the room they had, as long as all the spare
  // ones hold at most SPARE_BYTES: a logging thread then seldom allocates for the next records.
  void recycle(std::vector<Segment>& segments) {
    for (auto& segment : segments) {
      segment.batch = false;
      segment.bytes.clear();
      segment.lines.clear();
    }
    std::lock_guard lock(queue_mutex_);
    for (auto& segment : segments) {
      const size_t room = room_of(segment);
      if (spare_.size() == SPARE_SEGMENTS || spare_bytes_ + room > SPARE_BYTES) break;
      spare_bytes_ += room;
      spare_.push_back(std::move(segment));
    }
    segments.clear();
  }

  static size_t room_of(const Segment& segment) {
    return segment.bytes.capacity() + segment.lines.capacity() * sizeof(LineBatch::Line);
  }

  static void write_out(QueuedSink& sink) {
    try {
      sink.write_out();
    } catch (const std::exception& e) {
      report(e.what());
    }
  }

  // A sink that fails must not end the writer; what failed is said where it can still be seen.
  static void report(const char* what) { std::fprintf(stderr, "log writer: %s\n", what); }

  void start() {
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable() || stopped_.load()) return;
    thread_ = std::thread([this] { run(); });
  }

  void run() {
#if defined(__linux__)
    ::pthread_setname_np(::pthread_self(), "log-writer");
#endif
    auto next = std::chrono::steady_clock::now() + WRITE_PERIOD;
    std::unique_lock lock(wake_mutex_);
    while (!stopping_) {
      wake_cv_.wait_until(lock, next, [this] { return stopping_ || wake_; });
      wake_ = false;
      lock.unlock();
      // Woken early the queue is long: it is handed on, and the sinks write out in large pieces;
      // every period all of them are written out, however often the queue woke the writer.
      if (const auto now = std::chrono::steady_clock::now(); now >= next) {
        write_everything();
        next = now + WRITE_PERIOD;
      } else {
        hand_on();
      }
      lock.lock();
    }
  }

  std::atomic<bool> routed_{false};
  std::atomic<bool> stopped_{false};

  std::mutex queue_mutex_;  // the loggers' only shared lock, held for a copy or an exchange
  std::vector<Segment> queue_;
  size_t queued_bytes_ = 0;
  std::vector<Segment> spare_;
  size_t spare_bytes_ = 0;
  bool wake_asked_ = false;

  std::mutex round_mutex_;  // one round at a time, so the sinks take the records in order
  std::vector<Segment> taken_;
  std::vector<Record> records_;
  std::vector<Route> routes_;
  std::vector<QueuedSink*> targets_;
  std::vector<std::vector<const Record*>> taking_;

  std::mutex kept_mutex_;
  std::vector<std::weak_ptr<QueuedSink>> kept_;

  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool wake_ = false;
  bool stopping_ = false;

  std::mutex thread_mutex_;
  std::thread thread_;
};

Writer& writer() {
  static Writer* w = new Writer;  // never destroyed: loggers may be used from exiting threads
  // Joined at exit, before the sinks it writes go away.
  static struct Stop {
    ~Stop() { w->stop(); }
  } stop;
  return *w;
}

// The one sink of every process-wide logger: the record is queued for the queued sinks and given
// at once to the others (a test's capture, a tool's standard error).
class Dispatch final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    auto& w = writer();
    if (w.routed())
      w.append(msg.time, msg.level, {msg.logger_name.data(), msg.logger_name.size()}, this_board,
               {msg.payload.data(), msg.payload.size()});
    if (direct_count_.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(direct_mutex_);
    for (const auto& sink : direct_)
      if (sink->should_log(msg.level)) sink->log(msg);
  }
  void flush() override { flush_all(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void add_direct(const spdlog::sink_ptr& sink) {
    std::lock_guard lock(direct_mutex_);
    direct_.push_back(sink);
    direct_count_.store(direct_.size(), std::memory_order_release);
  }
  void remove_direct(const spdlog::sink_ptr& sink) {
    std::lock_guard lock(direct_mutex_);
    std::erase(direct_, sink);
    direct_count_.store(direct_.size(), std::memory_order_release);
  }
  void flush_direct() {
    std::lock_guard lock(direct_mutex_);
    for (const auto& sink : direct_) sink->flush();
  }
  // Every line to the sinks that take records at once, as their loggers would give them.
  void write_direct(spdlog::log_clock::time_point time, const std::string& name, const LineBatch& batch) {
    if (direct_count_.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(direct_mutex_);
    for (const auto& sink : direct_)
      for (const auto& line : batch.lines()) {
        if (!sink->should_log(line.level)) continue;
        const auto text = batch.text(line);
        spdlog::details::log_msg msg(time, {}, name, line.level, spdlog::string_view_t(text.data(), text.size()));
        sink->log(msg);
      }
  }

 private:
  std::atomic<size_t> direct_count_{0};
  std::mutex direct_mutex_;
  std::vector<spdlog::sink_ptr> direct_;
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<Dispatch> sinks = std::make_shared<Dispatch>();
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

// The route a sink takes through the writer, if it is written off the logging threads.
std::optional<Route> route_of(const spdlog::sink_ptr& sink) {
  if (auto* filter = dynamic_cast<BoardFilterSink*>(sink.get())) {
    if (auto target = std::dynamic_pointer_cast<QueuedSink>(filter->inner())) return Route{target, sink, filter->board(), 0};
    return std::nullopt;
  }
  if (auto target = std::dynamic_pointer_cast<QueuedSink>(sink)) return Route{target, sink, std::nullopt, 0};
  return std::nullopt;
}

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

}  // namespace

void QueuedSink::flush() {
  writer().hand_on();
  write_out();
}

void keep_written(const std::shared_ptr<QueuedSink>& sink) { writer().keep(sink); }

void flush_all() {
  writer().write_everything();
  registry().sinks->flush_direct();
}

BoardScope::BoardScope(std::string_view board) {
  if (this_board == board) return;
  changed_ = true;
  previous_.assign(this_board);
  this_board.assign(board);
}
BoardScope::~BoardScope() {
  if (changed_) this_board.assign(previous_);
}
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
  if (auto route = route_of(sink)) writer().change_routes([&](std::vector<Route>& routes) { routes.push_back(*route); });
  else r.sinks->add_direct(sink);
  r.attached.push_back(sink);
  r.recompute_level();
}

void remove_sink(const spdlog::sink_ptr& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (route_of(sink)) {
    // What was queued for the sink before reaches it first.
    writer().change_routes([&](std::vector<Route>& routes) {
      std::erase_if(routes, [&](const Route& route) { return route.gate == sink; });
    });
  } else {
    r.sinks->remove_direct(sink);
  }
  std::erase(r.attached, sink);
  r.recompute_level();
}

void write(const spdlog::logger& logger, LineBatch& batch) {
  if (batch.empty()) return;
  const auto now = spdlog::log_clock::now();
  const auto& name = logger.name();
  registry().sinks->write_direct(now, name, batch);
  const auto flush_level = logger.flush_level();
  bool flush = false;
  if (flush_level != spdlog::level::off)
    for (const auto& line : batch.lines()) flush = flush || line.level >= flush_level;
  // The queue takes the batch's buffers and leaves it empty.
  auto& w = writer();
  if (w.routed()) w.append(now, name, this_board, batch);
  batch.clear();
  if (flush) flush_all();
}

spdlog::sink_ptr add_stderr_sink(spdlog::level::level_enum level) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_pattern("%l: %v");
  sink->set_level(level);
  add_sink(sink);
  return sink;
}

}  // namespace korvane::log

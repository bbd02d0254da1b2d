#pragma once
// Thread-safe queues shared between the link's threads. Pops wait on a condition variable with a
// deadline, never by polling. `PriorityQueue` orders by priority alone (smaller first); items of
// equal priority leave in arrival order, which the callers do not rely on but logs read better.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>
#include <atomic>
#include <cstdint>

namespace korvane {

template <typename T>
struct QItem {
  int priority;
  T item;
};

template <typename T>
class PriorityQueue {
 public:
  void push(int priority, T item) {
    {
      std::lock_guard lock(mutex_);
      heap_.push(Entry{priority, seq_++, std::move(item)});
      size_ = heap_.size();
    }
    cv_.notify_one();
    if (on_push_) on_push_();
  }

  // Several items of one priority under one lock, with one wake-up and one push notice.
  void push_many(int priority, std::vector<T>&& items) {
    if (items.empty()) return;
    {
      std::lock_guard lock(mutex_);
      for (auto& item : items) heap_.push(Entry{priority, seq_++, std::move(item)});
      size_ = heap_.size();
    }
    cv_.notify_one();
    if (on_push_) on_push_();
  }

  std::optional<QItem<T>> try_pop() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  template <typename Rep, typename Period>
  std::optional<QItem<T>> pop_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !heap_.empty(); })) return std::nullopt;
    return pop_locked();
  }

  // Moves up to `max` items, in queue order, into `out` without waiting; returns how many.
  size_t drain(std::vector<QItem<T>>& out, size_t max) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    while (n < max) {
      auto item = pop_locked();
      if (!item) break;
      out.push_back(std::move(*item));
      ++n;
    }
    return n;
  }

  // A momentary look without taking the lock, as the serial node's cut loop wants it.
  size_t size() const { return size_.load(std::memory_order_relaxed); }
  bool empty() const { return size() == 0; }

  // Called after every push, outside the lock; set once before the queue is shared.
  void set_on_push(std::function<void()> fn) { on_push_ = std::move(fn); }

 private:
  struct Entry {
    int priority;
    uint64_t seq;
    T item;
    bool operator<(const Entry& o) const {
      return priority != o.priority ? priority > o.priority : seq > o.seq;
    }
  };

  std::optional<QItem<T>> pop_locked() {
    if (heap_.empty()) return std::nullopt;
    Entry e = std::move(const_cast<Entry&>(heap_.top()));
    heap_.pop();
    size_ = heap_.size();
    return QItem<T>{e.priority, std::move(e.item)};
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::priority_queue<Entry> heap_;
  std::atomic<size_t> size_{0};
  uint64_t seq_ = 0;
  std::function<void()> on_push_;
};

template <typename T>
class FifoQueue {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    if (on_push_) on_push_();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  template <typename Rep, typename Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return pop_locked();
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }

  void set_on_push(std::function<void()> fn) { on_push_ = std::move(fn); }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::function<void()> on_push_;
};

}  // namespace korvane

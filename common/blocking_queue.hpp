#pragma once
// Thread-safe queues shared between the link's threads. Pops wait on a condition variable with a
// deadline, never by polling. `PriorityQueue` orders by priority alone (smaller first); items of
// equal priority leave in arrival order, which the callers do not rely on but logs read better.
// Each priority in use has a lane of its own, a FIFO that keeps its memory, so an item is moved
// once in and once out (a heap moved a whole message a dozen times) and a burst allocates nothing.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>
#include <atomic>
#include <cstddef>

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
      lane(priority).push(std::move(item));
      size_.store(size_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    cv_.notify_one();
    if (on_push_) on_push_();
  }

  // Several items of one priority under one lock, with one wake-up and one push notice.
  void push_many(int priority, std::vector<T>&& items) {
    if (items.empty()) return;
    {
      std::lock_guard lock(mutex_);
      auto& to = lane(priority);
      for (auto& item : items) to.push(std::move(item));
      size_.store(size_.load(std::memory_order_relaxed) + items.size(), std::memory_order_relaxed);
    }
    cv_.notify_one();
    if (on_push_) on_push_();
  }

  // The same for items that carry their priority, all of one: a lane with nothing waiting takes
  // the whole vector by exchange, and `items` is left empty with the lane's old memory.
  void push_batch(std::vector<QItem<T>>& items) {
    if (items.empty()) return;
    {
      std::lock_guard lock(mutex_);
      const size_t n = items.size();
      auto& to = lane(items.front().priority);
      if (to.items.empty()) {
        to.items.swap(items);
      } else {
        for (auto& item : items) to.push(std::move(item.item));
      }
      items.clear();
      size_.store(size_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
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
    if (!cv_.wait_for(lock, timeout, [&] { return size_.load(std::memory_order_relaxed) > 0; })) return std::nullopt;
    return pop_locked();
  }

  // Moves up to `max` items, in queue order, into `out` without waiting; returns how many. An
  // empty `out` takes a whole lane that fits by exchanging vectors, so nothing is moved one by one.
  size_t drain(std::vector<QItem<T>>& out, size_t max) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (auto& l : lanes_) {
      if (n == max) break;
      if (l.empty()) continue;
      if (out.empty() && l.head == 0 && l.items.size() <= max) {
        n = l.items.size();
        out.swap(l.items);
        l.items.clear();
        continue;
      }
      while (n < max && !l.empty()) {
        out.push_back(l.pop());
        ++n;
      }
    }
    size_.store(size_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
    return n;
  }

  // A momentary look without taking the lock, as the serial node's cut loop wants it.
  size_t size() const { return size_.load(std::memory_order_relaxed); }
  bool empty() const { return size() == 0; }

  // Called after every push, outside the lock; set once before the queue is shared.
  void set_on_push(std::function<void()> fn) { on_push_ = std::move(fn); }

 private:
  // The items of one priority in arrival order: taken from `head`, the vector cleared (keeping its
  // capacity) once all are taken, and its taken front dropped when it is most of the vector.
  struct Lane {
    static constexpr size_t kCompactAt = 256;
    static constexpr size_t kKeepItems = 4096;  // capacity an emptied lane keeps after a large backlog

    int priority;
    std::vector<QItem<T>> items;
    size_t head = 0;

    bool empty() const { return head == items.size(); }
    void push(T item) {
      if (head >= kCompactAt && head * 2 >= items.size()) {
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
      }
      items.push_back(QItem<T>{priority, std::move(item)});
    }
    QItem<T> pop() {
      QItem<T> item = std::move(items[head++]);
      if (empty()) {
        items.clear();
        head = 0;
        if (items.capacity() > kKeepItems) std::vector<QItem<T>>().swap(items);
      }
      return item;
    }
  };

  Lane& lane(int priority) {
    auto it = lanes_.begin();
    while (it != lanes_.end() && it->priority < priority) ++it;
    if (it != lanes_.end() && it->priority == priority) return *it;
    return *lanes_.insert(it, Lane{priority, {}, 0});
  }

  std::optional<QItem<T>> pop_locked() {
    for (auto& l : lanes_) {
      if (l.empty()) continue;
      size_.store(size_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      return l.pop();
    }
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Lane> lanes_;  // in priority order; a lane stays once made (the callers use two or three)
  std::atomic<size_t> size_{0};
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

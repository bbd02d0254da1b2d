#pragma once
// One consumer of a node's or a manager's messages: a queue of its own, a put scheduled onto
// an event loop that owns the queue (the WebSocket connections), or a callback that takes each
// burst on the delivering thread (the device's routing of events).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/blocking_queue.hpp"

namespace rtls {

template <typename T>
class Subscriber {
 public:
  // A subscriber with its own thread-safe queue.
  static std::shared_ptr<Subscriber> plain(bool transient = false) {
    auto s = std::shared_ptr<Subscriber>(new Subscriber);
    s->transient_ = transient;
    return s;
  }
  // A subscriber whose queue belongs to an event loop; `schedule_put` hands the item to that loop
  // (thread-safe) and never touches the queue from the caller's thread.
  static std::shared_ptr<Subscriber> on_loop(std::function<void(T)> schedule_put, bool transient = false) {
    auto s = std::shared_ptr<Subscriber>(new Subscriber);
    s->transient_ = transient;
    s->schedule_put_ = std::move(schedule_put);
    return s;
  }
  // The same, taking a burst of a node's messages as the board stream's text frames, rendered once
  // for every such subscriber (see RTLSManager::messages_from_node); `put_frames` is thread-safe.
  static std::shared_ptr<Subscriber> on_loop(std::function<void(T)> schedule_put,
                                             std::function<void(std::string_view frames)> put_frames) {
    auto s = on_loop(std::move(schedule_put));
    s->put_frames_ = std::move(put_frames);
    return s;
  }

  // A subscriber without a queue: `take` runs on the thread that delivers, once per burst, with
  // the burst's items in order. It must not block; the delivering thread serves other boards too.
  static std::shared_ptr<Subscriber> inline_batches(std::function<void(const std::vector<T>&)> take) {
    auto s = std::shared_ptr<Subscriber>(new Subscriber);
    s->take_many_ = std::move(take);
    return s;
  }

  bool transient() const { return transient_; }
  bool has_eventloop() const { return static_cast<bool>(schedule_put_); }
  bool takes_frames() const { return static_cast<bool>(put_frames_); }

  void deliver(T item) {
    if (take_many_) return take_many_(std::vector<T>{std::move(item)});
    if (schedule_put_) schedule_put_(std::move(item));
    else queue_.push(0, std::move(item));
  }
  void deliver_many(const std::vector<T>& items) {
    if (take_many_) return take_many_(items);
    if (schedule_put_) {
      for (const auto& item : items) schedule_put_(item);
      return;
    }
    // A burst under one lock with one wake-up: the consumer takes the items one by one after it
    // without waiting again.
    queue_.push_many(0, std::vector<T>(items.begin(), items.end()));
  }
  void deliver_frames(std::string_view frames) { put_frames_(frames); }

  // The next delivered item; waits up to `timeout` when blocking, absent when nothing came.
  std::optional<T> pend(bool block = true, std::chrono::duration<double> timeout = std::chrono::seconds(2)) {
    auto got = block ? queue_.pop_for(timeout) : queue_.try_pop();
    if (!got) return std::nullopt;
    return std::move(got->item);
  }

  size_t pending() const { return queue_.size(); }

 private:
  Subscriber() = default;
  bool transient_ = false;
  std::function<void(T)> schedule_put_;
  std::function<void(std::string_view)> put_frames_;
  std::function<void(const std::vector<T>&)> take_many_;
  korvane::PriorityQueue<T> queue_;
};

}  // namespace rtls

#pragma once
// An I/O event loop. Work reaches it from any thread through `post`; everything a WebSocket
// connection does runs on the loop's thread.
#include <functional>
#include <memory>
#include <thread>

namespace korvane::web {

namespace detail {
struct LoopAccess;
}

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Thread-safe: `fn` runs on the loop's thread.
  void post(std::function<void()> fn);
  // Runs the loop on the calling thread until `stop`.
  void run();
  // Thread-safe; work not yet run is dropped.
  void stop();
  bool stopped() const;
  bool in_loop_thread() const;

 private:
  friend struct detail::LoopAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An event loop on a thread of its own, stopped and joined by the destructor.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  EventLoop& loop() { return loop_; }
  void stop();

 private:
  EventLoop loop_;
  std::thread thread_;
};

}  // namespace korvane::web

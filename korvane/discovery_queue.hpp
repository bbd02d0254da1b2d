#pragma once
// Discoveries reset and open the same ports, so they run one after the other. A request that has
// to wait for its turn waits here rather than on an HTTP worker thread: the queue's own thread
// runs the discoveries in the order their requests came and answers each through its responder.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "web/http_types.hpp"

namespace korvane {

class DiscoveryQueue {
 public:
  using Discover = std::function<web::HttpResponse()>;

  explicit DiscoveryQueue(Discover discover);
  ~DiscoveryQueue();  // stop()
  DiscoveryQueue(const DiscoveryQueue&) = delete;
  DiscoveryQueue& operator=(const DiscoveryQueue&) = delete;

  void start();
  // The running discovery finishes and is answered; the requests still waiting are answered 503.
  // Joins the thread; safe to call again.
  void stop();

  // Thread-safe. A request whose client goes away before its turn is dropped without a discovery.
  void submit(web::Responder responder);

 private:
  struct Waiter {
    std::uint64_t id;
    web::Responder responder;
  };
  // Shared with the responders' callbacks, which may run after the queue is gone.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Waiter> waiting;
    std::uint64_t next_id = 0;
    bool running = false;
    bool stop = false;
  };

  void run();

  Discover discover_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace korvane

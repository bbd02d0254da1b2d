#include "korvane/discovery_queue.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "common/logging.hpp"

namespace korvane {

DiscoveryQueue::DiscoveryQueue(Discover discover) : discover_(std::move(discover)) {}

DiscoveryQueue::~DiscoveryQueue() { stop(); }

void DiscoveryQueue::start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = false;
  }
  thread_ = std::thread([this] { run(); });
}

void DiscoveryQueue::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
  std::deque<Waiter> left;
  {
    std::lock_guard lock(state_->mutex);
    left.swap(state_->waiting);
  }
  for (auto& w : left) w.responder.send(web::HttpResponse::failure(503, "korvane is shutting down"));
}

void DiscoveryQueue::submit(web::Responder responder) {
  std::uint64_t id;
  std::size_t ahead;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stop || !thread_.joinable()) {
      responder.send(web::HttpResponse::failure(503, "korvane is shutting down"));
      return;
    }
    id = state_->next_id++;
    ahead = state_->waiting.size() + (state_->running ? 1 : 0);
    state_->waiting.push_back(Waiter{id, responder});
  }
  state_->wake.notify_all();
  log::root()->info("Discovery queued with {} ahead of it", ahead);
  // Registered after the request is queued, so a client already gone takes it out again at once.
  responder.on_gone([weak = std::weak_ptr<State>(state_), id] {
    auto state = weak.lock();
    if (!state) return;
    std::deque<Waiter> dropped;
    {
      std::lock_guard lock(state->mutex);
      for (auto it = state->waiting.begin(); it != state->waiting.end(); ++it) {
        if (it->id != id) continue;
        dropped.push_back(std::move(*it));
        state->waiting.erase(it);
        break;
      }
    }
    if (!dropped.empty()) log::root()->info("A waiting discovery was dropped: its client has gone");
  });
}

void DiscoveryQueue::run() {
  for (;;) {
    std::optional<Waiter> next;
    {
      std::unique_lock lock(state_->mutex);
      state_->running = false;
      state_->wake.wait(lock, [&] { return state_->stop || !state_->waiting.empty(); });
      if (state_->stop) return;
      next.emplace(std::move(state_->waiting.front()));
      state_->waiting.pop_front();
      state_->running = true;
    }
    if (!next->responder.open()) continue;
    web::HttpResponse response;
    try {
      response = discover_();
    } catch (const std::exception& e) {
      log::root()->error("GET /korvane/api/available-devices failed: {}", e.what());
      response = web::HttpResponse::failure(500, "Internal Server Error");
    } catch (...) {
      response = web::HttpResponse::failure(500, "Internal Server Error");
    }
    next->responder.send(std::move(response));
  }
}

}  // namespace korvane

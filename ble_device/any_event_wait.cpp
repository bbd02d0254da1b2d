#include "ble_device/any_event_wait.hpp"

#include <algorithm>
#include <chrono>

namespace ble_device {

AnyEventWait::~AnyEventWait() {
  if (owner_ && queue_) owner_->disarm(queue_);
}

std::pair<std::optional<int64_t>, std::optional<ordered_json>> AnyEventWait::wait(double timeout) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
  std::optional<EventEntry> got;
  auto take = [&] {
    std::lock_guard lock(queue_->mutex);
    if (queue_->events.empty()) return false;
    got = std::move(queue_->events.front());
    queue_->events.pop_front();
    return true;
  };
  if (!owner_->signal_.wait_until(deadline, take)) return {std::nullopt, std::nullopt};
  return {got->event_type, std::move(got->data_from_event)};
}

size_t AnyEventWait::pending() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->events.size();
}

AnyEventWait AnyEventWindows::arm() {
  auto queue = std::make_shared<AnyEventWait::Queue>(bound_);
  std::lock_guard lock(mutex_);
  queues_.push_back(queue);
  return AnyEventWait(this, std::move(queue));
}

void AnyEventWindows::offer(int64_t event_type, const ordered_json& record, uint64_t seq) {
  std::lock_guard lock(mutex_);
  for (const auto& q : queues_) {
    std::lock_guard ql(q->mutex);
    if (q->events.size() < q->bound) q->events.push_back({event_type, record, seq});
  }
}

void AnyEventWindows::disarm(const std::shared_ptr<AnyEventWait::Queue>& queue) {
  std::lock_guard lock(mutex_);
  std::erase(queues_, queue);
}

}  // namespace ble_device

#pragma once
// An armed wait for the next events of any type. Armed before a command is sent, it keeps every
// event parsed from then on, so an answer that comes back before the caller starts waiting is
// not missed; successive waits return the events in arrival order. Each armed wait has its own
// queue, so several callers on one device do not take each other's events.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ble_device/event_data.hpp"

namespace ble_device {

class AnyEventWindows;

class AnyEventWait {
 public:
  AnyEventWait(AnyEventWait&&) noexcept = default;
  AnyEventWait& operator=(AnyEventWait&&) = delete;
  ~AnyEventWait();

  // The oldest event parsed since arming that no earlier wait returned; (absent, absent) when
  // none arrives within timeout seconds.
  std::pair<std::optional<int64_t>, std::optional<ordered_json>> wait(double timeout);
  // Events kept and not yet returned.
  size_t pending() const;

 private:
  friend class AnyEventWindows;
  struct Queue {
    mutable std::mutex mutex;
    std::deque<EventEntry> events;
    size_t bound;
    explicit Queue(size_t b) : bound(b) {}
  };
  AnyEventWait(AnyEventWindows* owner, std::shared_ptr<Queue> queue) : owner_(owner), queue_(std::move(queue)) {}

  AnyEventWindows* owner_;
  std::shared_ptr<Queue> queue_;
};

// The device's armed waits; the receiver offers each event to all of them.
class AnyEventWindows {
 public:
  AnyEventWindows(DeviceSignal& signal, size_t bound) : signal_(signal), bound_(bound) {}

  AnyEventWait arm();
  // Receiver thread: appends the event to every armed wait. A full wait keeps its earliest
  // events, since the first answers after a command are the ones its caller looks for.
  void offer(int64_t event_type, const ordered_json& record, uint64_t seq);

 private:
  friend class AnyEventWait;
  void disarm(const std::shared_ptr<AnyEventWait::Queue>& queue);

  DeviceSignal& signal_;
  size_t bound_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<AnyEventWait::Queue>> queues_;
};

}  // namespace ble_device

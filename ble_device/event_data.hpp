#pragma once
// What a device keeps of its events: per feature a counter per event type with the latest records,
// and per device two bounded lists. Every operation is atomic; waiters sleep on the device's
// signal, which the receiver raises after it has stored an event.
//
// Each event the receiver takes gets the next sequence number (from 1). A caller that takes the
// device's `event_mark()` before sending a command can then wait for an event with a greater
// number, so an event of the same type left over from an earlier command never ends its wait.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "tesk/enum_table.hpp"

namespace ble_device {

using korvane::ordered_json;

struct EventData {
  explicit EventData(size_t max_event_list_size = 50) : max_event_list_size(max_event_list_size) {}

  size_t count = 0;
  std::optional<ordered_json> last_data;
  uint64_t last_seq = 0;  // sequence number of last_data, 0 when it has none
  std::deque<ordered_json> event_list_data;
  size_t max_event_list_size;

  void update(const ordered_json& record, uint64_t seq = 0);
  ordered_json to_dict() const;
  std::string text() const;  // the JSON form indented by 4 spaces
};

class EventCounter {
 public:
  EventCounter(const tesk::EnumTable& event_type_class, size_t max_event_list_size);

  // Throws std::invalid_argument for a value outside the enumeration.
  void increment_event(int64_t event_value, const ordered_json& data_from_event, uint64_t seq = 0);
  EventData get_event(int64_t event_value) const;
  size_t get_event_count(int64_t event_value) const;
  // The sequence number of the latest event of that type, 0 before the first.
  uint64_t get_last_seq(int64_t event_value) const;
  void reset_all();
  ordered_json to_dict() const;
  std::string text() const;
  bool has_member(int64_t event_value) const { return index_of(event_value).has_value(); }

 private:
  std::optional<size_t> index_of(int64_t event_value) const;
  size_t checked_index(int64_t event_value) const;

  const tesk::EnumTable* table_;
  size_t bound_;
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<int64_t> values_;
  std::vector<EventData> data_;
};

struct EventEntry {
  int64_t event_type;
  ordered_json data_from_event;
  uint64_t seq = 0;
};

class EventList {
 public:
  explicit EventList(size_t max_list_size = 50) : max_list_size_(max_list_size) {}

  void add_event(int64_t event_type, ordered_json data_from_event, uint64_t seq = 0);
  bool is_event_in_list(int64_t event_type) const;
  // Removes and returns the oldest entry of that type; with `after`, the oldest whose sequence
  // number is greater, leaving older entries of the type in place.
  std::optional<ordered_json> get_event_from_list(int64_t event_type, std::optional<uint64_t> after = std::nullopt);
  void clear();
  size_t size() const;
  std::vector<EventEntry> entries() const;
  std::string text() const;

 private:
  size_t max_list_size_;
  mutable std::mutex mutex_;
  std::deque<EventEntry> entries_;
};

// Raised by the receiver after each stored event; waits check their condition under it.
class DeviceSignal {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    cv_.notify_all();
    if (listener_) listener_();
  }
  // Also called on every notify, on the notifying thread, for waiters that are not threads. Set
  // before the device starts its threads; it must not block.
  void set_listener(std::function<void()> listener) { listener_ = std::move(listener); }
  // Waits until `ready()` holds or the deadline passes; a passed deadline wins.
  template <typename Pred>
  bool wait_until(std::chrono::steady_clock::time_point deadline, Pred ready) {
    std::unique_lock lock(mutex_);
    if (ready()) return true;
    while (true) {
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (ready()) return true;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
  std::function<void()> listener_;
};

}  // namespace ble_device

#include "ble_device/event_data.hpp"

#include <stdexcept>

namespace ble_device {

void EventData::update(const ordered_json& record, uint64_t seq) {
  ++count;
  last_data = record;
  last_seq = seq;
  event_list_data.push_back(record);
  if (event_list_data.size() > max_event_list_size) event_list_data.pop_front();
}

ordered_json EventData::to_dict() const {
  ordered_json list = ordered_json::array();
  for (const auto& r : event_list_data) list.push_back(r);
  return ordered_json{{"count", count}, {"last_data", last_data ? *last_data : ordered_json(nullptr)}, {"event_list_data", list}};
}

std::string EventData::text() const { return to_dict().dump(4); }

EventCounter::EventCounter(const tesk::EnumTable& event_type_class, size_t max_event_list_size)
    : table_(&event_type_class), bound_(max_event_list_size) {
  for (const auto& m : event_type_class.members()) {
    bool repeat = false;
    for (auto v : values_) repeat |= v == m.value;
    if (repeat) continue;  // an alias of an earlier member shares its entry
    names_.emplace_back(m.name);
    values_.push_back(m.value);
    data_.emplace_back(bound_);
  }
}

std::optional<size_t> EventCounter::index_of(int64_t event_value) const {
  for (size_t i = 0; i < values_.size(); ++i)
    if (values_[i] == event_value) return i;
  return std::nullopt;
}

size_t EventCounter::checked_index(int64_t event_value) const {
  auto i = index_of(event_value);
  if (!i)
    throw std::invalid_argument("Event type " + std::to_string(event_value) + " is not member in " +
                                std::string(table_->name()));
  return *i;
}

void EventCounter::increment_event(int64_t event_value, const ordered_json& data_from_event, uint64_t seq) {
  size_t i = checked_index(event_value);
  std::lock_guard lock(mutex_);
  data_[i].update(data_from_event, seq);
}

uint64_t EventCounter::get_last_seq(int64_t event_value) const {
  size_t i = checked_index(event_value);
  std::lock_guard lock(mutex_);
  return data_[i].last_seq;
}

EventData EventCounter::get_event(int64_t event_value) const {
  size_t i = checked_index(event_value);
  std::lock_guard lock(mutex_);
  return data_[i];
}

size_t EventCounter::get_event_count(int64_t event_value) const {
  size_t i = checked_index(event_value);
  std::lock_guard lock(mutex_);
  return data_[i].count;
}

void EventCounter::reset_all() {
  std::lock_guard lock(mutex_);
  for (auto& d : data_) d = EventData(bound_);
}

ordered_json EventCounter::to_dict() const {
  std::lock_guard lock(mutex_);
  ordered_json out = ordered_json::object();
  for (size_t i = 0; i < names_.size(); ++i) out[names_[i]] = data_[i].to_dict();
  return out;
}

std::string EventCounter::text() const { return to_dict().dump(4); }

void EventList::add_event(int64_t event_type, ordered_json data_from_event, uint64_t seq) {
  std::lock_guard lock(mutex_);
  entries_.push_back({event_type, std::move(data_from_event), seq});
  if (entries_.size() > max_list_size_) entries_.pop_front();
}

bool EventList::is_event_in_list(int64_t event_type) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.event_type == event_type) return true;
  return false;
}

std::optional<ordered_json> EventList::get_event_from_list(int64_t event_type, std::optional<uint64_t> after) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->event_type != event_type || (after && it->seq <= *after)) continue;
    ordered_json record = std::move(it->data_from_event);
    entries_.erase(it);
    return record;
  }
  return std::nullopt;
}

void EventList::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

size_t EventList::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<EventEntry> EventList::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::string EventList::text() const {
  ordered_json out = ordered_json::array();
  for (const auto& e : entries()) out.push_back(ordered_json{{"event_type", e.event_type}, {"data_from_event", e.data_from_event}});
  return out.dump(4);
}

}  // namespace ble_device

#pragma once
// The base of every feature object: it sends the feature's commands through the NWP tunnel and
// counts the events the device's receiver hands it.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "ble_device/event_data.hpp"
#include "ble_device/wire/app_specifier.hpp"
#include "tesk/layout.hpp"
#include "tesk/message.hpp"

namespace ble_device {

class BleDevice;
using wire::AppSpecifier;

class BleDeviceBasic {
 public:
  BleDeviceBasic(std::shared_ptr<spdlog::logger> logger, const tesk::EnumTable& event_type_class,
                 size_t max_event_list_size);
  virtual ~BleDeviceBasic() = default;

  double timeout() const { return timeout_; }
  void set_timeout(double seconds) { timeout_ = seconds; }
  AppSpecifier app_specifier() const { return app_specifier_; }
  const tesk::EnumTable& event_type_class() const { return *event_type_class_; }
  EventCounter& events_counter() { return events_counter_; }
  const EventCounter& events_counter() const { return events_counter_; }
  bool owns_event(int64_t event_type) const { return events_counter_.has_member(event_type); }

  // Writes msg at INFO to the device log when there is one; prints it unless told not to.
  void add_user_log(const std::string& msg, bool print_to_terminal = true) const;

  // Applies `layout` to the whole NWP payload (event type included); absent when it does not fit.
  std::optional<ordered_json> parse_struct(const tesk::Layout& layout, const tesk::TESKMessage& msg) const;
  // Waits until `condition` holds; BleDeviceTimeoutException after `timeout()` seconds.
  void ble_device_wait(const std::function<bool()>& condition, const std::string& timeout_message) const;
  // The latest record once `total_event_count` events of that type were counted; absent on timeout.
  std::optional<ordered_json> wait_for_event(int64_t event_type, double timeout, size_t total_event_count = 1) const;
  // The latest record of that type once one arrived after `mark` (taken with the device's
  // `event_mark()` before the command was sent); absent on timeout. Older records never end it.
  std::optional<ordered_json> wait_for_event_after(int64_t event_type, double timeout, uint64_t mark) const;
  // Whether an event of that type was counted after `mark`.
  bool counted_after(int64_t event_type, uint64_t mark) const { return events_counter_.get_last_seq(event_type) > mark; }

  // Called on the receiver thread: parses one event, updates state, counts it, returns the record.
  virtual ordered_json message_parser(const tesk::TESKMessage& msg) = 0;
  // The receiver's entry: message_parser with the event's sequence number at hand for counting.
  ordered_json parse_event(const tesk::TESKMessage& msg, uint64_t seq);

 protected:
  // Sets the command and its layout and sends them as one step; concurrent commands on one
  // feature are serialised. Values absent: a command without payload. Encoding errors reach the
  // caller before anything is sent. Returns the device's event mark taken just before sending,
  // for a wait that only later events may end:
  //   auto mark = send_command(...);
  //   ble_device_wait([&] { return flag_ && counted_after(EVENT, mark); }, "text");
  uint64_t send_command(uint8_t cmd, const tesk::Layout* data_struct, const std::optional<ordered_json>& values);
  // Counts a structured event parsed by `layout`, or keeps its data text when it does not fit.
  ordered_json count_structured(const tesk::Layout& layout, const tesk::TESKMessage& msg);
  ordered_json count_unstructured(const tesk::TESKMessage& msg);
  // Counts a record the feature built itself.
  void count(int64_t event_type, const ordered_json& record) { events_counter_.increment_event(event_type, record, parsing_seq_); }

  std::shared_ptr<spdlog::logger> logger_;
  const tesk::EnumTable* event_type_class_;
  EventCounter events_counter_;
  size_t max_event_list_size_;
  double timeout_ = 30;
  BleDevice* ble_device_ = nullptr;
  bool sync_command_ = true;
  AppSpecifier app_specifier_{};
  uint8_t cmd_ = 0;
  const tesk::Layout* data_struct_ = nullptr;
  uint64_t parsing_seq_ = 0;  // receiver thread only: the event being parsed

 private:
  std::mutex send_mutex_;
};

// The event type of an NWP event message, or absent for anything else.
std::optional<uint16_t> nwp_event_type(const tesk::TESKMessage& msg);
// The event's data (the bytes after the event type) as "AA:BB" text.
std::string nwp_data_text(const tesk::TESKMessage& msg);

}  // namespace ble_device

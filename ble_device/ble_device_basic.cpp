#include "ble_device/ble_device_basic.hpp"

#include <iostream>

#include "ble_device/ble_device.hpp"
#include "ble_device/exceptions.hpp"
#include "rtls/rtls_node.hpp"

namespace ble_device {

std::optional<uint16_t> nwp_event_type(const tesk::TESKMessage& msg) {
  if (msg.subsystem != rtls::kRtlsSubsystem || msg.command != static_cast<uint8_t>(rtls::Command::NWP) ||
      msg.type != tesk::TESKTypes::AsyncReq || msg.data.size() < 2)
    return std::nullopt;
  return static_cast<uint16_t>(msg.data[0] | (msg.data[1] << 8));
}

std::string nwp_data_text(const tesk::TESKMessage& msg) {
  if (msg.data.size() <= 2) return "";
  return tesk::nice_bytes(std::span<const uint8_t>(msg.data).subspan(2));
}

BleDeviceBasic::BleDeviceBasic(std::shared_ptr<spdlog::logger> logger, const tesk::EnumTable& event_type_class,
                               size_t max_event_list_size)
    : logger_(std::move(logger)),
      event_type_class_(&event_type_class),
      events_counter_(event_type_class, max_event_list_size),
      max_event_list_size_(max_event_list_size) {}

void BleDeviceBasic::add_user_log(const std::string& msg, bool print_to_terminal) const {
  if (logger_) logger_->info("{}", msg);
  if (print_to_terminal) std::cout << msg << std::endl;
}

std::optional<ordered_json> BleDeviceBasic::parse_struct(const tesk::Layout& layout, const tesk::TESKMessage& msg) const {
  auto r = layout.decode(msg.data);
  if (!r.ok()) return std::nullopt;
  return std::move(r.record);
}

void BleDeviceBasic::ble_device_wait(const std::function<bool()>& condition, const std::string& timeout_message) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(timeout_));
  const bool met = ble_device_->signal().wait_until(deadline, [&] { return condition() || ble_device_->waits_interrupted(); });
  if (met && !condition())
    throw BleDeviceClosedException("Board " + ble_device_->board_name() + " was closed while waiting for : " + timeout_message);
  if (!met) throw BleDeviceTimeoutException("Timeout reached while waiting for : " + timeout_message);
}

std::optional<ordered_json> BleDeviceBasic::wait_for_event(int64_t event_type, double timeout,
                                                           size_t total_event_count) const {
  events_counter_.get_event_count(event_type);  // an event type outside the enumeration is refused here
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
  bool got = ble_device_->signal().wait_until(
      deadline, [&] { return events_counter_.get_event_count(event_type) >= total_event_count; });
  if (!got) {
    add_user_log(fmt::format("Timeout reached after {} sec while waiting for event type {}", timeout, event_type));
    return std::nullopt;
  }
  return events_counter_.get_event(event_type).last_data;
}

std::optional<ordered_json> BleDeviceBasic::wait_for_event_after(int64_t event_type, double timeout, uint64_t mark) const {
  events_counter_.get_event_count(event_type);  // an event type outside the enumeration is refused here
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
  if (!ble_device_->signal().wait_until(deadline, [&] { return counted_after(event_type, mark); })) {
    add_user_log(fmt::format("Timeout reached after {} sec while waiting for event type {}", timeout, event_type));
    return std::nullopt;
  }
  return events_counter_.get_event(event_type).last_data;
}

ordered_json BleDeviceBasic::parse_event(const tesk::TESKMessage& msg, uint64_t seq) {
  parsing_seq_ = seq;
  return message_parser(msg);
}

uint64_t BleDeviceBasic::send_command(uint8_t cmd, const tesk::Layout* data_struct, const std::optional<ordered_json>& values) {
  std::lock_guard lock(send_mutex_);
  cmd_ = cmd;
  data_struct_ = data_struct;
  tesk::Bytes payload;
  if (values && data_struct) payload = data_struct->encode(*values);
  if (payload.size() > 0xFFFF) throw tesk::BuildError("payload of " + std::to_string(payload.size()) + " bytes does not fit len (u16)");
  auto node = ble_device_->device_node();
  if (!node) throw BleDeviceException("The device has no identified node to send to");
  if (auto gone = rtls::RTLSManager::failure_text(*node)) throw BleDeviceGoneException(*gone);
  ordered_json data = ordered_json::array();
  for (auto b : payload) data.push_back(b);
  const uint64_t mark = ble_device_->event_mark();
  node->rtls().nwpAsyncCmdReq({wire::to_u8(app_specifier_), cmd, payload.size(), data});
  return mark;
}

ordered_json BleDeviceBasic::count_structured(const tesk::Layout& layout, const tesk::TESKMessage& msg) {
  auto type = nwp_event_type(msg).value_or(0);
  auto record = parse_struct(layout, msg);
  if (!record) return count_unstructured(msg);
  events_counter_.increment_event(type, *record, parsing_seq_);
  return *record;
}

ordered_json BleDeviceBasic::count_unstructured(const tesk::TESKMessage& msg) {
  ordered_json record = nwp_data_text(msg);
  events_counter_.increment_event(nwp_event_type(msg).value_or(0), record, parsing_seq_);
  return record;
}

}  // namespace ble_device

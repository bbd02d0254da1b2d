#include "ble_device/ble_device_central.hpp"

#include "ble_device/ble_device.hpp"

namespace ble_device {

using wire::CentralCommands;
using wire::CentralEventType;

BleDeviceCentral::BleDeviceCentral(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                                   size_t max_event_list_size)
    : BleDeviceBasic(std::move(logger), wire::centralEventTypeTable(), max_event_list_size) {
  ble_device_ = ble_device;
  sync_command_ = sync_command;
  app_specifier_ = AppSpecifier::APP_SPECIFIER_CENTRAL;
}

const ordered_json& BleDeviceCentral::default_connect_address() {
  static const ordered_json address = ordered_json::array({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  return address;
}

void BleDeviceCentral::start_scan(int64_t scan_period, int64_t scan_duration, int64_t max_num_report) {
  const uint64_t mark = send_command(
      static_cast<uint8_t>(CentralCommands::CENTRAL_CMD_SCAN_START), &wire::scanStartCmdLayout(),
      ordered_json{{"scan_period", scan_period}, {"scan_duration", scan_duration}, {"max_num_report", max_num_report}});
  if (!sync_command_) return;
  // A confirming event also ends the wait, so a scan that was over before the waiter looked
  // (a short duration) is not missed.
  const auto enabled = static_cast<int64_t>(CentralEventType::NWP_SCAN_ENABLED);
  ble_device_wait([&] { return is_scanning_ || counted_after(enabled, mark); }, "Scan enable");
}

void BleDeviceCentral::stop_scan() {
  const uint64_t mark = send_command(static_cast<uint8_t>(CentralCommands::CENTRAL_CMD_SCAN_STOP), nullptr, std::nullopt);
  if (!sync_command_) return;
  const auto disabled = static_cast<int64_t>(CentralEventType::NWP_SCAN_DISABLED);
  ble_device_wait([&] { return !is_scanning_ || counted_after(disabled, mark); }, "Scan disabled");
}

ordered_json BleDeviceCentral::get_scan_results() const {
  std::lock_guard lock(results_mutex_);
  return scan_results_;
}

void BleDeviceCentral::connect(int64_t address_type, const ordered_json& address, int64_t phy, int64_t timeout) {
  ordered_json values{{"address_type", address_type}, {"address", address}, {"phy", phy}, {"timeout", timeout}};
  wire::connectCmdLayout().encode(values);  // encoding errors first, before any state changes
  auto* connection = static_cast<BleDeviceConnection*>(ble_device_->feature(Feature::connection));
  // The wait needs the connection feature's flag; without the object, say so before sending.
  if (sync_command_ && !connection) ble_device_->require(Feature::connection);
  if (connection) connection->clear_connected();
  const uint64_t mark =
      send_command(static_cast<uint8_t>(CentralCommands::CENTRAL_CMD_CONNECT), &wire::connectCmdLayout(), values);
  if (!sync_command_) return;
  ble_device_wait([&] { return connection->connected_after(mark); }, "Connection Established");
}

ordered_json BleDeviceCentral::message_parser(const tesk::TESKMessage& msg) {
  const auto type = nwp_event_type(msg).value_or(0);
  const std::string identifier = [&] {
    auto node = ble_device_->device_node();
    auto id = node ? node->identifier() : std::nullopt;
    return id.value_or("None");
  }();
  switch (static_cast<CentralEventType>(type)) {
    case CentralEventType::NWP_SCAN_ENABLED: {
      is_scanning_ = true;
      add_user_log(identifier + ": scan enabled");
      return count_unstructured(msg);
    }
    case CentralEventType::NWP_SCAN_DISABLED: {
      is_scanning_ = false;
      add_user_log(identifier + ": scan disabled");
      auto parsed = parse_struct(wire::scanDisabledLayout(), msg);
      if (!parsed) return count_unstructured(msg);
      ordered_json reports = (*parsed)["reports"];
      {
        std::lock_guard lock(results_mutex_);
        scan_results_ = reports;
      }
      count(type, reports);
      return reports;
    }
    case CentralEventType::NWP_ADV_REPORT: {
      auto parsed = parse_struct(wire::advReportLayout(), msg);
      if (!parsed) return count_unstructured(msg);
      {
        std::lock_guard lock(results_mutex_);
        scan_results_ = *parsed;
      }
      count(type, *parsed);
      return *parsed;
    }
  }
  return count_unstructured(msg);
}

}  // namespace ble_device

#include "ble_device/ble_device_connection.hpp"

#include <algorithm>

namespace ble_device {

using wire::ConnectionCommands;
using wire::ConnectionEventType;

BleDeviceConnection::BleDeviceConnection(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device,
                                         bool sync_command, size_t max_event_list_size)
    : BleDeviceBasic(std::move(logger), wire::connectionEventTypeTable(), max_event_list_size) {
  ble_device_ = ble_device;
  sync_command_ = sync_command;
  app_specifier_ = AppSpecifier::APP_SPECIFIER_CONNECTION;
}

void BleDeviceConnection::register_connection_event(int64_t connection_handle, int64_t event_type,
                                                    int64_t report_frequency) {
  ordered_json values{{"connection_handle", connection_handle}, {"event_type", event_type}, {"report_frequency", report_frequency}};
  wire::registerConnEventCmdLayout().encode(values);  // an encoding error leaves the flag alone
  event_notify_enabled_ = false;
  const uint64_t mark = send_command(static_cast<uint8_t>(ConnectionCommands::CONNECTION_CMD_REGISTER_CONN_EVENT),
                                     &wire::registerConnEventCmdLayout(), values);
  if (!sync_command_) return;
  const auto report = static_cast<int64_t>(ConnectionEventType::NWP_CONN_NOTI_CONN_EVENT);
  ble_device_wait([&] { return counted_after(report, mark); },
                  "event call back notification enabled");
}

void BleDeviceConnection::unregister_connection_event() {
  send_command(static_cast<uint8_t>(ConnectionCommands::CONNECTION_CMD_UNREGISTER_CONN_EVENT), nullptr, std::nullopt);
  event_notify_enabled_ = false;
}

void BleDeviceConnection::set_connection_phy(int64_t connection_handle, int64_t phy_opts, int64_t all_phys, int64_t tx_phy,
                                             int64_t rx_phy) {
  send_command(static_cast<uint8_t>(ConnectionCommands::CONNECTION_CMD_SET_PHY), &wire::setPhyCmdLayout(),
               ordered_json{{"connection_handle", connection_handle},
                            {"phy_opts", phy_opts},
                            {"all_phys", all_phys},
                            {"tx_phy", tx_phy},
                            {"rx_phy", rx_phy}});
}

void BleDeviceConnection::terminate_link(int64_t connection_handle) {
  send_command(static_cast<uint8_t>(ConnectionCommands::CONNECTION_CMD_TERMINATE_LINK), &wire::terminateLinkCmdLayout(),
               ordered_json{{"connection_handle", connection_handle}});
}

std::vector<ordered_json> BleDeviceConnection::get_connections() const {
  std::lock_guard lock(mutex_);
  return {connections_.begin(), connections_.end()};
}

std::optional<ordered_json> BleDeviceConnection::last_link_established() const {
  std::lock_guard lock(mutex_);
  return last_link_established_;
}

bool BleDeviceConnection::connected_after(uint64_t mark) const {
  return is_connected_ && counted_after(static_cast<int64_t>(ConnectionEventType::NWP_LINK_ESTABLISHED_EVENT), mark);
}

ordered_json BleDeviceConnection::message_parser(const tesk::TESKMessage& msg) {
  const auto type = nwp_event_type(msg).value_or(0);
  switch (static_cast<ConnectionEventType>(type)) {
    case ConnectionEventType::NWP_LINK_ESTABLISHED_EVENT: {
      auto record = parse_struct(wire::linkEstablishedLayout(), msg);
      if (!record) return count_unstructured(msg);
      {
        std::lock_guard lock(mutex_);
        last_link_established_ = *record;
        connections_.push_back(*record);
        if (connections_.size() > kMaxConnections) connections_.pop_front();
      }
      // Set after the list so a waiter that sees the flag also finds the entry.
      is_connected_ = true;
      count(type, *record);
      return *record;
    }
    case ConnectionEventType::NWP_LINK_TERMINATED_EVENT: {
      auto record = parse_struct(wire::linkTerminatedLayout(), msg);
      if (!record) return count_unstructured(msg);
      {
        std::lock_guard lock(mutex_);
        const auto& handle = (*record)["connection_handle"];
        std::erase_if(connections_, [&](const ordered_json& c) { return c["connection_handle"] == handle; });
      }
      count(type, *record);
      return *record;
    }
    case ConnectionEventType::NWP_CONN_NOTI_CONN_EVENT:
      event_notify_enabled_ = true;
      return count_structured(wire::connEventReportLayout(), msg);
    case ConnectionEventType::NWP_LINK_PARAM_UPDATE_REQ_EVENT:
    case ConnectionEventType::NWP_LINK_PARAM_UPDATE_EVENT:
    case ConnectionEventType::NWP_CONN_DEVICE_ADDRESS: break;
  }
  return count_unstructured(msg);
}

}  // namespace ble_device

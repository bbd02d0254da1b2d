#pragma once
// The board's links: established and terminated links, connection-event reports, the PHY and
// terminating a link.
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "ble_device/ble_device_basic.hpp"
#include "ble_device/wire/connection_wire.hpp"

namespace ble_device {

class BleDeviceConnection : public BleDeviceBasic {
 public:
  using ConnectionRoleType = wire::ConnectionRoleType;
  using ConnectionEventStatus = wire::ConnectionEventStatus;
  using ConnectionPhy = wire::ConnectionPhy;
  using ConnectionEventTaskType = wire::ConnectionEventTaskType;
  using ConnectionEventNotifyType = wire::ConnectionEventNotifyType;
  using ConnectionPhyOpts = wire::ConnectionPhyOpts;
  using ConnectionPhysPreference = wire::ConnectionPhysPreference;

  // `connections` keeps at most this many entries, the newest; a long run stays in fixed memory.
  static constexpr size_t kMaxConnections = 1024;

  BleDeviceConnection(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                      size_t max_event_list_size);

  // Clears `event_notify_enabled`, sends the registration and, when synchronous, waits for a
  // connection-event report that arrived after it ("event call back notification enabled").
  // Handle 0xFFFD registers for every connection.
  void register_connection_event(int64_t connection_handle = wire::kAllConnections,
                                 int64_t event_type = static_cast<int64_t>(ConnectionEventNotifyType::CONNECTION_EVENT_ALL),
                                 int64_t report_frequency = 10);
  // Sends the unregistration and clears `event_notify_enabled`; no wait.
  void unregister_connection_event();
  // Sends; the outcome shows in later reports' phy. No wait.
  void set_connection_phy(int64_t connection_handle = 0,
                          int64_t phy_opts = static_cast<int64_t>(ConnectionPhyOpts::CONNECTION_PHY_OPT_NONE),
                          int64_t all_phys = static_cast<int64_t>(ConnectionPhysPreference::CONNECTION_USE_TX_RX_PHY_PARAM),
                          int64_t tx_phy = static_cast<int64_t>(ConnectionPhy::CONNECTION_PHY_2M),
                          int64_t rx_phy = static_cast<int64_t>(ConnectionPhy::CONNECTION_PHY_2M));
  // Sends; the outcome is a NWP_LINK_TERMINATED_EVENT. No wait.
  void terminate_link(int64_t connection_handle);

  // Link-established records not yet matched by a link-terminated event of their handle, oldest
  // first; an establishment is listed whatever its status.
  std::vector<ordered_json> get_connections() const;
  std::vector<ordered_json> connections() const { return get_connections(); }
  std::optional<ordered_json> last_link_established() const;

  // True after a link-established event; cleared when the central role sends a new connect.
  bool is_connected() const { return is_connected_; }
  // A link established after `mark` (the device's event mark) set `is_connected`.
  bool connected_after(uint64_t mark) const;
  void clear_connected() { is_connected_ = false; }
  bool event_notify_enabled() const { return event_notify_enabled_; }

  ordered_json message_parser(const tesk::TESKMessage& msg) override;

 private:
  std::atomic<bool> is_connected_{false};
  std::atomic<bool> event_notify_enabled_{false};
  mutable std::mutex mutex_;
  std::deque<ordered_json> connections_;
  std::optional<ordered_json> last_link_established_;
};

}  // namespace ble_device

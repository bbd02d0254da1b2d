#pragma once
// The façade over one board on one serial port: it opens the board through a node under its own
// manager, waits for the identification, reads the board's address, creates one feature object
// per capability and routes every event the board sends to the feature that owns it.
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <spdlog/logger.h>

#include "ble_device/ble_device_basic.hpp"
#include "ble_device/ble_device_common.hpp"
#include "ble_device/event_data.hpp"
#include "ble_device/exceptions.hpp"
#include "common/blocking_queue.hpp"
#include "rtls/rtls_manager.hpp"

namespace ble_device {

class BleDevicePairing;
class BleDeviceCaServer;
class BleDeviceRREQ;

enum class BleDeviceLoggingLevel : int { INFO = 20, DEBUG = 10, ALL = 0, NONE = -1 };

// The feature objects in the order of the capability table that creates them.
enum class Feature : size_t { common, central, peripheral, handover, connection, pairing, cs, l2cap, cm, gatt, ca_server, rreq };
inline constexpr size_t kFeatureCount = 12;
std::string_view feature_name(Feature f);

class BleDevice {
 public:
  static constexpr int device_comport_baud_rate = 460800;

  // Sets up the device log (unless NONE) and nothing else; no port is opened. The log file's
  // folder must exist.
  BleDevice(std::string device_comport, std::filesystem::path logging_file,
            BleDeviceLoggingLevel logging_level = BleDeviceLoggingLevel::DEBUG,
            std::optional<int> websocket_port = std::nullopt, size_t max_log_file_size = 100, bool sync_command = true,
            size_t max_event_list_size = 50, double default_timeout = 10);
  ~BleDevice();
  BleDevice(const BleDevice&) = delete;
  BleDevice& operator=(const BleDevice&) = delete;

  // Opens, identifies and prepares the board; false (after a console line) when it cannot.
  bool initialize();
  // Stops everything the device started and detaches its log file; safe to call again.
  void done();
  std::shared_ptr<rtls::RTLSNode> set_device(const ordered_json& device_setting);

  // The oldest event of that type in `all_event_list`, removed; absent on timeout.
  std::optional<ordered_json> wait_for_event(int64_t event_type, double timeout);
  // The first event parsed after the call; (absent, absent) on timeout.
  std::pair<std::optional<int64_t>, std::optional<ordered_json>> wait_for_any_event(double timeout);
  // A one-off identification of the port on a node of its own, stopped again before it returns.
  std::shared_ptr<rtls::RTLSNode> identify();
  double get_rtt() const;
  void add_user_log(const std::string& msg, bool print_to_terminal = false) const;

  const std::string& device_comport() const { return device_comport_; }
  const std::filesystem::path& logging_file() const { return logging_file_; }
  BleDeviceLoggingLevel logging_level() const { return logging_level_; }
  const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
  bool sync_command() const { return sync_command_; }
  size_t max_event_list_size() const { return max_event_list_size_; }
  double default_timeout() const { return default_timeout_; }
  std::optional<int> websocket_port() const { return websocket_port_; }
  // The port the device's message WebSocket serves on (useful when it was asked for port 0).
  std::optional<int> serving_websocket_port() const;

  std::shared_ptr<rtls::RTLSNode> device_node() const;
  std::optional<std::string> addr_mode() const;
  std::optional<std::string> id_addr() const;
  std::optional<std::string> rp_addr() const;

  BleDeviceCommon* common() const;
  BleDeviceBasic* feature(Feature f) const;
  // Null when the board lacks the capability.
  BleDevicePairing* pairing() const;
  BleDeviceCaServer* ca_server() const;
  BleDeviceRREQ* rreq() const;

  EventList& all_event_list() { return all_event_list_; }
  EventList& unknown_event_list() { return unknown_event_list_; }

  // RTLS command names whose messages are also queued on `custom_message_queue`.
  void set_custom_message_filter(std::optional<std::set<std::string>> filter);
  korvane::FifoQueue<ordered_json>& custom_message_queue() { return custom_message_queue_; }

  DeviceSignal& signal() { return signal_; }

 private:
  void receiver_loop();
  void route(const rtls::NodeMessage& message);
  void log_incoming(const rtls::NodeMessage& message, const tesk::TESKMessage& msg);
  void read_address();
  void create_features();

  std::string device_comport_;
  std::filesystem::path logging_file_;
  BleDeviceLoggingLevel logging_level_;
  std::optional<int> websocket_port_;
  bool sync_command_;
  size_t max_event_list_size_;
  double default_timeout_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::sink_ptr log_file_sink_;

  mutable std::mutex state_mutex_;
  std::shared_ptr<rtls::RTLSNode> device_node_;
  std::optional<std::string> addr_mode_, id_addr_, rp_addr_;
  std::array<std::unique_ptr<BleDeviceBasic>, kFeatureCount> features_;

  EventList all_event_list_;
  EventList unknown_event_list_;
  std::optional<std::set<std::string>> custom_message_filter_;
  korvane::FifoQueue<ordered_json> custom_message_queue_;

  // The wait-any slot: written by the receiver before it clears the flag.
  std::atomic<bool> is_wait_any_event_{false};
  std::optional<int64_t> wait_any_type_;
  std::optional<ordered_json> wait_any_record_;

  DeviceSignal signal_;
  std::mutex lifecycle_mutex_;
  std::unique_ptr<rtls::RTLSManager> manager_;
  std::shared_ptr<rtls::ManagerSubscriber> subscriber_;
  std::atomic<bool> receiver_stop_{false};
  std::thread receiver_;
};

}  // namespace ble_device

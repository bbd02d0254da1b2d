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

#include "ble_device/any_event_wait.hpp"
#include "ble_device/ble_device_basic.hpp"
#include "ble_device/ble_device_ca_server.hpp"
#include "ble_device/ble_device_central.hpp"
#include "ble_device/ble_device_cm.hpp"
#include "ble_device/ble_device_common.hpp"
#include "ble_device/ble_device_connection.hpp"
#include "ble_device/ble_device_gatt.hpp"
#include "ble_device/ble_device_handover.hpp"
#include "ble_device/ble_device_l2cap.hpp"
#include "ble_device/ble_device_pairing.hpp"
#include "ble_device/ble_device_peripheral.hpp"
#include "ble_device/ble_device_rreq.hpp"
#include "ble_device/event_data.hpp"
#include "ble_device/exceptions.hpp"
#include "common/blocking_queue.hpp"
#include "rtls/rtls_manager.hpp"

namespace ble_device {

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

  // The oldest event of that type in `all_event_list`, removed; absent on timeout. With `after`
  // (an `event_mark()` taken before the command was sent) only a later event is taken, so one
  // left in the list by an earlier command cannot answer for this one:
  //   auto mark = device.event_mark();
  //   device.central().connect(...);
  //   auto record = device.wait_for_event(NWP_LINK_ESTABLISHED_EVENT, 10, mark);
  std::optional<ordered_json> wait_for_event(int64_t event_type, double timeout,
                                             std::optional<uint64_t> after = std::nullopt);
  // The sequence number of the latest event the receiver has taken (0 before the first); every
  // event taken later has a greater one. Any thread.
  uint64_t event_mark() const { return event_seq_; }
  // The first event parsed after the call; (absent, absent) on timeout.
  std::pair<std::optional<int64_t>, std::optional<ordered_json>> wait_for_any_event(double timeout);
  // Opens the window of a wait for any event before the caller sends what it waits on: every
  // event parsed from now on is kept for the returned wait, so none between the send and the
  // wait is lost. The device must outlive the wait.
  AnyEventWait arm_wait_for_any_event() { return any_event_windows_.arm(); }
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
  // Why the board's port failed ("Board /dev/ttyACM0 (66:…) is gone: …"), once it has; absent
  // while the port works or before the device was opened.
  std::optional<std::string> port_failure() const;
  // The failure's error code (EACCES, EBUSY, EIO, …); empty without a failure.
  std::error_code port_failure_code() const;
  std::optional<std::string> addr_mode() const;
  std::optional<std::string> id_addr() const;
  std::optional<std::string> rp_addr() const;

  BleDeviceCommon* common() const;
  // The feature object, or nullptr when the board lacks it.
  BleDeviceBasic* feature(Feature f) const;
  bool has_feature(Feature f) const { return feature(f) != nullptr; }
  // The feature object; BleDeviceFeatureMissingException naming the board and the feature when
  // the board lacks it, so no caller ever reaches through a missing object.
  BleDeviceBasic& require(Feature f) const;
  template <typename T>
  T& require_as(Feature f) const {
    return static_cast<T&>(require(f));
  }
  BleDeviceCentral& central() const { return require_as<BleDeviceCentral>(Feature::central); }
  BleDevicePeripheral& peripheral() const { return require_as<BleDevicePeripheral>(Feature::peripheral); }
  BleDeviceConnection& connection() const { return require_as<BleDeviceConnection>(Feature::connection); }
  BleDeviceGATT& gatt() const { return require_as<BleDeviceGATT>(Feature::gatt); }
  BleDeviceL2CAP& l2cap() const { return require_as<BleDeviceL2CAP>(Feature::l2cap); }
  BleDeviceHandover& handover() const { return require_as<BleDeviceHandover>(Feature::handover); }
  BleDeviceCm& cm() const { return require_as<BleDeviceCm>(Feature::cm); }
  BleDevicePairing& pairing() const { return require_as<BleDevicePairing>(Feature::pairing); }
  BleDeviceCaServer& ca_server() const { return require_as<BleDeviceCaServer>(Feature::ca_server); }
  BleDeviceRREQ& rreq() const { return require_as<BleDeviceRREQ>(Feature::rreq); }
  // "/dev/pts/4 (66:55:44:33:22:11)": the port, with the identifier once the board is identified.
  std::string board_name() const;

  EventList& all_event_list() { return all_event_list_; }
  EventList& unknown_event_list() { return unknown_event_list_; }

  // RTLS command names whose messages are also queued on `custom_message_queue`.
  void set_custom_message_filter(std::optional<std::set<std::string>> filter);
  korvane::FifoQueue<ordered_json>& custom_message_queue() { return custom_message_queue_; }

  DeviceSignal& signal() { return signal_; }
  // Ends every confirmation wait of a synchronous command at once, now and from now on (they raise
  // BleDeviceClosedException): the board is being closed under requests that still use it.
  void interrupt_waits();
  bool waits_interrupted() const { return waits_interrupted_; }

 private:
  // The fan-out thread (the serial I/O loop, or the node's thread): one burst of the board's
  // messages routed in order, the waiters told once.
  void route_burst(const std::vector<rtls::NodeMessagePtr>& burst);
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
  std::atomic<uint64_t> event_seq_{0};
  std::atomic<bool> is_wait_any_event_{false};
  std::optional<int64_t> wait_any_type_;
  std::optional<ordered_json> wait_any_record_;

  DeviceSignal signal_;
  std::atomic<bool> waits_interrupted_{false};
  AnyEventWindows any_event_windows_{signal_, max_event_list_size_};
  std::mutex lifecycle_mutex_;
  std::unique_ptr<rtls::RTLSManager> manager_;
  std::shared_ptr<rtls::ManagerSubscriber> subscriber_;
  // What the subscriber routes through: it reaches the device only while `device` is set, under
  // the mutex, so `done` (which clears it) returns only once no burst is being routed, and none
  // is routed after.
  struct Receiver {
    std::mutex mutex;
    BleDevice* device = nullptr;
  };
  std::shared_ptr<Receiver> receiver_ = std::make_shared<Receiver>();
};

}  // namespace ble_device

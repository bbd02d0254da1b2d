#pragma once
// The central role: scanning, the latest scan results and initiating connections. Addresses of
// reports stay in wire order, so an address taken from a result connects unchanged.
#include <atomic>
#include <mutex>

#include "ble_device/ble_device_basic.hpp"
#include "ble_device/wire/central_wire.hpp"

namespace ble_device {

class BleDeviceCentral : public BleDeviceBasic {
 public:
  BleDeviceCentral(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                   size_t max_event_list_size);

  // Sends the scan start; when synchronous waits for `is_scanning` or a scan-enabled event after
  // the command ("Scan enable"). The flag is not cleared first, so this ends at once while a scan
  // already runs.
  void start_scan(int64_t scan_period = 0, int64_t scan_duration = 100, int64_t max_num_report = 10);
  // Sends the scan stop; when synchronous waits for `is_scanning` to be false or a scan-disabled
  // event after the command ("Scan disabled").
  void stop_scan();
  // The report sequence of the latest scan-disabled event or the record of the latest advertising
  // report, whichever came last; an empty sequence before either.
  ordered_json get_scan_results() const;

  // Sends the connect (address: six bytes in wire order). When synchronous the device needs its
  // connection feature: without it BleDeviceFeatureMissingException is raised before anything is
  // sent; with it, its `is_connected` is cleared and the wait ("Connection Established") ends
  // only on a link established after this command.
  void connect(int64_t address_type = 0, const ordered_json& address = default_connect_address(), int64_t phy = 1,
               int64_t timeout = 0);
  static const ordered_json& default_connect_address();

  bool is_scanning() const { return is_scanning_; }

  ordered_json message_parser(const tesk::TESKMessage& msg) override;

 private:
  std::atomic<bool> is_scanning_{false};
  mutable std::mutex results_mutex_;
  ordered_json scan_results_ = ordered_json::array();
};

}  // namespace ble_device

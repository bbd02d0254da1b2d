#pragma once
// The boards the car-access demonstrations keep open between requests: `CarAccessBleDevice` (a
// board with its monitor list and connection-update forwarding thread) and `DEVICES`, the
// process-wide set of open boards that every car-access resource looks its boards up in.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble_device/ble_device.hpp"
#include "ble_device/ble_device_cm.hpp"
#include "car_access/request_loop.hpp"

namespace car_access {

using korvane::ordered_json;

class CarAccessBleDevice;

// Forwards the car node's connection updates to its monitor boards; one per car node, started by
// the first monitoring start that names the board, stopped when the board is closed.
class ConnectionUpdateForwarder {
 public:
  explicit ConnectionUpdateForwarder(CarAccessBleDevice& board) : board_(board) {}
  ~ConnectionUpdateForwarder() { stop(); }
  ConnectionUpdateForwarder(const ConnectionUpdateForwarder&) = delete;
  ConnectionUpdateForwarder& operator=(const ConnectionUpdateForwarder&) = delete;

  void start();
  // Sets the stop flag, wakes the wait and joins the thread; safe to call again.
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  CarAccessBleDevice& board_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CarAccessBleDevice : public ble_device::BleDevice {
 public:
  CarAccessBleDevice(std::string device_comport, std::filesystem::path logging_file,
                     ble_device::BleDeviceLoggingLevel logging_level = ble_device::BleDeviceLoggingLevel::DEBUG,
                     std::optional<int> websocket_port = std::nullopt, size_t max_log_file_size = 100,
                     bool sync_command = true, size_t max_event_list_size = 50, double default_timeout = 10);
  ~CarAccessBleDevice();

  // What the initialisation entry said of the board: its role in the UI's demonstration (empty
  // when the entry named none) and its probe's serial number. Set before the board joins
  // `DEVICES` and never changed after, so any thread may read them.
  void set_entry(std::string role, std::optional<std::string> serial_number) {
    role_ = std::move(role);
    serial_number_ = std::move(serial_number);
  }
  const std::string& role() const { return role_; }
  const std::optional<std::string>& serial_number() const { return serial_number_; }

  // Monitor boards that this car node's connection updates go to; a snapshot, safe to walk.
  std::vector<std::shared_ptr<CarAccessBleDevice>> cm_nodes() const;
  void append_cmr(std::shared_ptr<CarAccessBleDevice> monitor);
  // Drops every monitor on that port; the others keep their order.
  void remove_cmr(const std::string& port);

  // Starts the forwarding thread unless it runs already; false once the board is closing.
  bool ensure_update_conn_thread();
  bool has_update_conn_thread() const;
  // Body of the forwarding thread; returns once `stop` is set or the board is closing.
  void update_connection(const std::atomic<bool>& stop);
  static void print_update_event(const ordered_json& record);

  // Ends every loop and wait on this board (event waits return as if timed out, command
  // confirmations raise BleDeviceClosedException), stops the forwarding thread and waits until no
  // request uses the board any more. Never on the request loop, whose requests it waits for.
  void stop_using();
  // `stop_using`, then the board is closed (`done`).
  void close();
  bool closing() const { return closing_.load(); }

  // Wakes the requests on the request loop that wait on this board, after every event it delivers
  // and when it starts closing.
  Wakes& wakes() { return wakes_; }

  // For a thread of its own (the forwarding thread): sleeps until `ready()` holds (checked after
  // every event the board delivers), `timeout` passes or the board is closing; true when `ready()`
  // held.
  template <typename Pred>
  bool wait_until_ready(std::chrono::duration<double> timeout, Pred ready) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    bool met = false;
    signal().wait_until(deadline, [&] {
      if (closing_) return true;
      met = ready();
      return met;
    });
    return met && !closing_;
  }

  // A request's hold on the board: `close` waits until every hold has ended.
  class Use {
   public:
    explicit Use(std::shared_ptr<CarAccessBleDevice> board);
    ~Use();
    Use(Use&& other) noexcept = default;
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    CarAccessBleDevice* operator->() const { return board_.get(); }
    CarAccessBleDevice& operator*() const { return *board_; }
    const std::shared_ptr<CarAccessBleDevice>& board() const { return board_; }

   private:
    std::shared_ptr<CarAccessBleDevice> board_;
  };

 private:
  std::string role_;
  std::optional<std::string> serial_number_;

  mutable std::mutex cm_mutex_;
  std::vector<std::shared_ptr<CarAccessBleDevice>> cm_nodes_;

  mutable std::mutex thread_mutex_;
  std::unique_ptr<ConnectionUpdateForwarder> update_conn_thread_;

  Wakes wakes_;
  std::atomic<bool> closing_{false};
  std::mutex use_mutex_;
  std::condition_variable use_done_;
  int uses_ = 0;
};

// `DEVICES`: the open boards, in the order they were opened. Each operation is atomic.
class DeviceSet {
 public:
  void append(std::shared_ptr<CarAccessBleDevice> board);
  bool empty() const;
  std::vector<std::shared_ptr<CarAccessBleDevice>> snapshot() const;
  // Every open board on that port, in order.
  std::vector<CarAccessBleDevice::Use> find_all(const std::string& port) const;
  // The last open board on that port.
  std::optional<CarAccessBleDevice::Use> find_last(const std::string& port) const;
  // Empties the set and returns what it held.
  std::vector<std::shared_ptr<CarAccessBleDevice>> take_all();

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CarAccessBleDevice>> boards_;
};

DeviceSet& DEVICES();

}  // namespace car_access

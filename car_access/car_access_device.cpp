#include "car_access/car_access_device.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "ble_device/wire/cm_wire.hpp"
#include "common/logging.hpp"

namespace car_access {

void ConnectionUpdateForwarder::start() {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { board_.update_connection(stop_); });
}

void ConnectionUpdateForwarder::stop() {
  stop_ = true;
  board_.signal().notify();
  if (thread_.joinable()) thread_.join();
}

CarAccessBleDevice::CarAccessBleDevice(std::string device_comport, std::filesystem::path logging_file,
                                       ble_device::BleDeviceLoggingLevel logging_level,
                                       std::optional<int> websocket_port, size_t max_log_file_size,
                                       bool sync_command, size_t max_event_list_size, double default_timeout)
    : BleDevice(std::move(device_comport), std::move(logging_file), logging_level, websocket_port,
                max_log_file_size, sync_command, max_event_list_size, default_timeout) {
  signal().set_listener([this] { wakes_.wake(); });
}

CarAccessBleDevice::~CarAccessBleDevice() { close(); }

std::vector<std::shared_ptr<CarAccessBleDevice>> CarAccessBleDevice::cm_nodes() const {
  std::lock_guard lock(cm_mutex_);
  return cm_nodes_;
}

void CarAccessBleDevice::append_cmr(std::shared_ptr<CarAccessBleDevice> monitor) {
  std::lock_guard lock(cm_mutex_);
  cm_nodes_.push_back(std::move(monitor));
}

void CarAccessBleDevice::remove_cmr(const std::string& port) {
  std::lock_guard lock(cm_mutex_);
  std::erase_if(cm_nodes_, [&](const auto& m) { return m->device_comport() == port; });
}

bool CarAccessBleDevice::ensure_update_conn_thread() {
  std::lock_guard lock(thread_mutex_);
  if (closing_) return false;
  if (!update_conn_thread_) {
    update_conn_thread_ = std::make_unique<ConnectionUpdateForwarder>(*this);
    update_conn_thread_->start();
  }
  return true;
}

bool CarAccessBleDevice::has_update_conn_thread() const {
  std::lock_guard lock(thread_mutex_);
  return update_conn_thread_ != nullptr;
}

void CarAccessBleDevice::update_connection(const std::atomic<bool>& stop) {
  std::printf("START UPDATE CONN EVENT\n");
  std::fflush(stdout);
  constexpr int64_t kConnUpdate = 21;  // NWP_CM_CONN_UPDATE_EVENT
  while (!stop && !closing_) {
    std::optional<ordered_json> record;
    try {
      wait_until_ready(std::chrono::seconds(200), [&] {
        if (stop) return true;
        record = all_event_list().get_event_from_list(kConnUpdate);
        return record.has_value();
      });
    } catch (const std::exception& e) {
      korvane::log::root()->error("Connection updates of {}: {}", device_comport(), e.what());
    }
    if (!record || stop) continue;
    try {
      print_update_event(*record);
    } catch (const std::exception& e) {
      korvane::log::root()->error("Connection update of {} not printable: {}", device_comport(), e.what());
    }
    for (const auto& monitor : cm_nodes()) {
      try {
        monitor->require_as<ble_device::BleDeviceCm>(ble_device::Feature::cm).update_conn(*record);
      } catch (const std::exception& e) {
        // One monitor that cannot take the update does not keep it from the others.
        korvane::log::root()->error("Connection update for monitor {} not sent: {}", monitor->device_comport(), e.what());
      }
    }
  }
}

void CarAccessBleDevice::print_update_event(const ordered_json& record) {
  auto number = [&](const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? std::string("?") : it->dump();
  };
  std::string type = number("update_type");
  if (const auto it = record.find("update_type"); it != record.end()) {
    if (it->is_string()) {
      type = it->get<std::string>();
    } else if (it->is_number_integer()) {
      // A value outside the enumeration is printed as its number; forwarding goes on.
      if (auto name = ble_device::wire::cmConnUpdateTypeTable().name_of(it->get<int64_t>())) type = *name;
    }
  }
  std::string text = "Received an update event\n";
  text += "Connection Handle: " + number("connection_handle") + "\n";
  text += "Access Address:    " + number("access_addr") + "\n";
  text += "Event Counter:     " + number("event_counter") + "\n";
  text += "Update Type:       " + type + "\n";
  text += std::string(54, '-') + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void CarAccessBleDevice::close() {
  stop_using();
  done();
}

void CarAccessBleDevice::stop_using() {
  closing_ = true;
  // Raises the board's signal too, which wakes the waits of threads and of the request loop.
  interrupt_waits();
  std::unique_ptr<ConnectionUpdateForwarder> forwarder;
  {
    std::lock_guard lock(thread_mutex_);
    forwarder = std::move(update_conn_thread_);
  }
  if (forwarder) forwarder->stop();
  {
    std::unique_lock lock(use_mutex_);
    use_done_.wait(lock, [&] { return uses_ == 0; });
  }
  std::lock_guard lock(cm_mutex_);
  cm_nodes_.clear();
}

CarAccessBleDevice::Use::Use(std::shared_ptr<CarAccessBleDevice> board) : board_(std::move(board)) {
  std::lock_guard lock(board_->use_mutex_);
  ++board_->uses_;
}

CarAccessBleDevice::Use::~Use() {
  if (!board_) return;
  std::lock_guard lock(board_->use_mutex_);
  --board_->uses_;
  board_->use_done_.notify_all();
}

void DeviceSet::append(std::shared_ptr<CarAccessBleDevice> board) {
  std::lock_guard lock(mutex_);
  boards_.push_back(std::move(board));
}

bool DeviceSet::empty() const {
  std::lock_guard lock(mutex_);
  return boards_.empty();
}

std::vector<std::shared_ptr<CarAccessBleDevice>> DeviceSet::snapshot() const {
  std::lock_guard lock(mutex_);
  return boards_;
}

std::vector<CarAccessBleDevice::Use> DeviceSet::find_all(const std::string& port) const {
  std::lock_guard lock(mutex_);
  std::vector<CarAccessBleDevice::Use> out;
  for (const auto& b : boards_)
    if (b->device_comport() == port) out.emplace_back(b);
  return out;
}

std::optional<CarAccessBleDevice::Use> DeviceSet::find_last(const std::string& port) const {
  std::lock_guard lock(mutex_);
  for (auto it = boards_.rbegin(); it != boards_.rend(); ++it)
    if ((*it)->device_comport() == port) return CarAccessBleDevice::Use(*it);
  return std::nullopt;
}

std::vector<std::shared_ptr<CarAccessBleDevice>> DeviceSet::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(boards_, {});
}

DeviceSet& DEVICES() {
  // The request loop outlives the set: boards closed at the program's end still wake its waits.
  RequestLoop::instance();
  static DeviceSet devices;
  return devices;
}

}  // namespace car_access

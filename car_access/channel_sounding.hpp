#pragma once
// The Channel Sounding resources of the car-access demonstrations: the one-off setup of CS on the
// car–key link, and the background sounding loop that runs one procedure after another on the car
// node. Distances reach the UI through the car node's message stream; the answers only report
// success or failure.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ble_device/ble_device.hpp"
#include "ble_device/ble_device_cs.hpp"
#include "common/json_text.hpp"
#include "web/http_types.hpp"
#include "web/router.hpp"

namespace korvane::car_access {

// The open board on that serial port (the last match), or nullptr.
using BoardLookup = std::function<std::shared_ptr<ble_device::BleDevice>(const std::string& port)>;

// The configuration the setup creates, and the procedure parameters sent before every procedure.
// Their conn_handle is replaced by the car–key link's handle when the setup was told it.
const ordered_json& CS_CONFIG_PARAMS();
const ordered_json& CS_SET_PROCEDURE_PARAMS();

// The caption, a line of 70 hyphens, "key: value" per field, and the hyphens again.
std::string obj_data_text(const std::string& caption, const ordered_json& record);
void print_obj_data(const std::string& caption, const ordered_json& record);

// The process-wide sounding loop: at most one runs; a stop ends it and returns once it has ended.
class SoundingLoop {
 public:
  static SoundingLoop& instance();
  ~SoundingLoop();

  // False (and nothing changes) while a loop runs.
  bool start(std::shared_ptr<ble_device::BleDevice> car, ble_device::BleDeviceCs* cs, uint16_t conn_handle);
  // Sets the stop flag, wakes the loop's waits and joins it.
  void stop();
  bool running() const;
  // Procedures started since the process began (for tests and the UI's status).
  uint64_t procedures() const { return procedures_; }

  // The link handle the last setup on that car node named.
  void remember_handle(const std::string& port, uint16_t conn_handle);
  uint16_t handle_of(const std::string& port) const;

 private:
  SoundingLoop() = default;
  void run_cs(std::shared_ptr<ble_device::BleDevice> car, ble_device::BleDeviceCs* cs, uint16_t conn_handle);
  // One procedure; false when it gave no distance result.
  bool cs_proc_enable(ble_device::BleDevice& car, ble_device::BleDeviceCs& cs, uint16_t conn_handle);
  // The oldest event of one of the types, removed; absent at the limit or once the loop is stopping.
  std::optional<ordered_json> wait_for(ble_device::BleDevice& car, std::initializer_list<int64_t> types, double seconds);

  mutable std::mutex mutex_;
  std::atomic<bool> cs_stop_event_{false};
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> procedures_{0};
  std::thread cs_thread_;
  std::shared_ptr<ble_device::BleDevice> car_;  // for waking its waits on stop
  std::map<std::string, uint16_t> handles_;
};

// POST /channel-sounding/api/channel-sounding/setup
class ChannelSoundingSetup {
 public:
  explicit ChannelSoundingSetup(BoardLookup lookup) : lookup_(std::move(lookup)) {}
  web::HttpResponse post(const web::HttpRequest& request);

 private:
  BoardLookup lookup_;
};

// POST /channel-sounding/api/channel-sounding
class ChannelSounding {
 public:
  explicit ChannelSounding(BoardLookup lookup) : lookup_(std::move(lookup)) {}
  web::HttpResponse post(const web::HttpRequest& request);

 private:
  BoardLookup lookup_;
};

// Registers both resources; a fresh resource object serves each request.
void add_channel_sounding_resources(web::Router& router, BoardLookup lookup);

}  // namespace korvane::car_access

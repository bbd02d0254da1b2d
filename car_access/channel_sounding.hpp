#pragma once
// The Channel Sounding resources of the car-access demonstrations: the one-off setup of CS on the
// car–key link, and the background sounding loop that runs one procedure after another on the car
// node. Distances reach the UI through the car node's message stream; the answers only report
// success or failure.
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ble_device/ble_device_cs.hpp"
#include "car_access/car_access_device.hpp"
#include "car_access/request_loop.hpp"
#include "common/json_text.hpp"
#include "web/http_types.hpp"

namespace car_access {

// The configuration the setup creates, and the procedure parameters sent before every procedure.
// Their conn_handle is replaced by the car–key link's handle when the setup was told it.
const ordered_json& CS_CONFIG_PARAMS();
const ordered_json& CS_SET_PROCEDURE_PARAMS();

// The caption, a line of 70 hyphens, "key: value" per field, and the hyphens again.
std::string obj_data_text(const std::string& caption, const ordered_json& record);
void print_obj_data(const std::string& caption, const ordered_json& record);

// The process-wide sounding loop, a coroutine on the request loop: at most one runs. It holds its
// car node, so closing the boards waits for it, and it ends as soon as the board starts closing.
class SoundingLoop {
 public:
  static SoundingLoop& instance();

  // Request loop only. False (and nothing changes) while a loop runs.
  bool start(CarAccessBleDevice::Use car, ble_device::BleDeviceCs& cs, uint16_t conn_handle);
  // Request loop only: sets the stop flag, wakes the loop's waits and returns once it has ended.
  Task<void> stop(Waiting& waiting);
  // Any thread but the request loop's: the same, waiting in place.
  void stop();
  bool running() const { return running_; }
  // Procedures started since the process began (for tests and the UI's status).
  uint64_t procedures() const { return procedures_; }

  // The link handle the last setup on that car node named (request loop only).
  void remember_handle(const std::string& port, uint16_t conn_handle);
  uint16_t handle_of(const std::string& port) const;

 private:
  SoundingLoop() = default;
  Task<void> run_cs(Waiting& waiting, CarAccessBleDevice::Use car, ble_device::BleDeviceCs& cs, uint16_t conn_handle);
  // One procedure; false when it gave no distance result.
  Task<bool> cs_proc_enable(Waiting& waiting, CarAccessBleDevice& car, ble_device::BleDeviceCs& cs, uint16_t conn_handle);
  bool stopping(const CarAccessBleDevice& car) const { return cs_stop_event_ || car.closing(); }
  void raise_stop();
  void ended();

  std::atomic<bool> cs_stop_event_{false};
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> procedures_{0};
  Wakes wakes_;  // the loop's waits and the stops waiting for its end
  std::mutex mutex_;  // for `stop()` from other threads and the car node they wake
  std::condition_variable ended_;
  std::shared_ptr<CarAccessBleDevice> car_;
  std::map<std::string, uint16_t> handles_;
};

// POST /channel-sounding/api/channel-sounding/setup
class ChannelSoundingSetup {
 public:
  static Task<korvane::web::HttpResponse> post(const korvane::web::HttpRequest& request, Waiting& waiting);
};

// POST /channel-sounding/api/channel-sounding
class ChannelSounding {
 public:
  static Task<korvane::web::HttpResponse> post(const korvane::web::HttpRequest& request, Waiting& waiting);
};

// One or two event types a wait takes; an unused place holds -1.
using EventTypes = std::array<int64_t, 2>;

// The oldest event of one of the types taken after `mark`, removed from the board's list; absent
// at the limit, or once `stop()` holds (checked also when `also` wakes) or the board is closing.
Task<std::optional<ordered_json>> wait_after(Waiting& waiting, CarAccessBleDevice& board,
                                             EventTypes types, double seconds, uint64_t mark,
                                             Wakes* also = nullptr, const std::function<bool()>& stop = {});

}  // namespace car_access

#include "car_access/connection_monitor.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ble_device/ble_device.hpp"
#include "ble_device/ble_device_cm.hpp"
#include "ble_device/wire/app_specifier.hpp"
#include "car_access/base.hpp"
#include "car_access/car_access_device.hpp"

namespace car_access {
namespace {

using namespace std::chrono_literals;
using ble_device::BleDeviceCm;
using ble_device::Feature;
using Clock = std::chrono::steady_clock;

constexpr int64_t kServingData = 17;  // NWP_CM_SERVING_DATA
constexpr int64_t kCmStart = 19;      // NWP_CM_START
constexpr int64_t kCmStop = 20;       // NWP_CM_STOP
constexpr int64_t kCentralRole = 8;   // CENTRAL_ROLE
constexpr auto kWindow = 5s;

const char* kMissingKeys = "carNodeComport, cmrNodeComport, connectionRole and connectionHandle are required";

void print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Whether `enable` asks for a start (true), a stop (false) or is no switch at all (absent). Only
// true and non-zero numbers start; a text such as "false" is no switch rather than a start.
std::optional<bool> switch_of(const ordered_json& enable) {
  if (enable.is_boolean()) return enable.get<bool>();
  if (enable.is_number()) return enable.get<double>() != 0;
  if ((enable.is_string() || enable.is_array() || enable.is_object()) && enable.empty()) return false;
  return std::nullopt;
}

struct Outcome {
  bool success;
  ordered_json message;
};

Outcome start(CarAccessBleDevice::Use& car, CarAccessBleDevice::Use& monitor, BleDeviceCm& car_cm,
              BleDeviceCm& monitor_cm, int64_t handle, int role) {
  car->ensure_update_conn_thread();
  print("start_cm_serving");
  const uint64_t mark = car->event_mark();
  car_cm.start_cm_serving(handle);
  const auto serving = car->wait_event(kServingData, 10s, mark);
  const int64_t delta = ConnectionMonitor::time_delta(car->get_rtt());
  if (!serving || !serving->is_object()) return {false, "Error: didn't get event NWP_CM_SERVING_DATA "};

  // Armed before the command, so an answer that comes back at once is not missed.
  auto window = monitor->arm_wait_for_any_event();
  monitor_cm.start_monitoring(delta, 0, 5000, 3, 4, role, serving->value("data_len", ordered_json(0)).get<int64_t>(),
                              serving->value("data", ordered_json::array()));
  const std::string& port = monitor->device_comport();
  const auto opened = Clock::now();
  while (Clock::now() - opened < kWindow) {
    // One wait for the next event, up to 5 s, in short slices so that closing the boards ends it.
    const auto wait_started = Clock::now();
    std::optional<int64_t> type;
    std::optional<ordered_json> record;
    while (!type && Clock::now() - wait_started < kWindow) {
      if (monitor->closing() || car->closing()) return {false, "Error: the boards were closed while monitoring started"};
      std::tie(type, record) = window.wait(0.25);
    }
    if (!type) return {false, "Error: no event from monitor '" + port + "' within 5 s"};
    if (*type == kCmStop) return {false, "Error: got CM_STOP"};
    if (*type == kCmStart) {
      ConnectionMonitor::print_start_event(*record);
      return {true, *record};
    }
  }
  return {false, "Error: monitor '" + port + "' did not report CM_START within 5 s"};
}

}  // namespace

int ConnectionMonitor::monitor_role(int64_t car_connection_role) { return car_connection_role == kCentralRole ? 1 : 2; }

int64_t ConnectionMonitor::time_delta(double rtt_seconds) {
  return static_cast<int64_t>(rtt_seconds * 1.42 * 1000000);
}

void ConnectionMonitor::print_start_event(const ordered_json& record) {
  std::string type = "?";
  if (const auto it = record.find("address_type"); it != record.end()) {
    type = it->is_string() ? it->get<std::string>() : it->dump();
    if (it->is_number_integer())
      if (auto name = ble_device::wire::addressTypeTable().name_of(it->get<int64_t>())) type = *name;
  }
  std::string address;
  if (const auto it = record.find("dev_address"); it != record.end() && it->is_array()) {
    for (size_t i = it->size(); i-- > 0;) {
      const auto& b = (*it)[i];
      address += fmt::format("{}{:02X}", address.empty() ? "" : ":", b.is_number_integer() ? b.get<int>() : 0);
    }
  } else if (it != record.end() && it->is_string()) {
    address = it->get<std::string>();
  }
  std::string text = "Start Monitoring\n";
  text += "Connection Handle: " + (record.contains("connection_handle") ? record["connection_handle"].dump() : "?") + "\n";
  text += "Address Type:      " + type + "\n";
  text += "Device Address:    " + address + "\n";
  text += std::string(54, '-') + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

korvane::web::HttpResponse ConnectionMonitor::post(const korvane::web::HttpRequest& request) {
  const ordered_json body = body_object(request);
  if (DEVICES().empty()) return failure(kMissingKeys);
  const std::string car_port = required_text(body, "carNodeComport");
  const std::string monitor_port = required_text(body, "cmrNodeComport");
  auto car = DEVICES().find_last(car_port);
  auto monitor = DEVICES().find_last(monitor_port);
  const ordered_json role = body.value("connectionRole", ordered_json());
  const ordered_json handle = body.value("connectionHandle", ordered_json());
  const ordered_json enable = body.value("enable", ordered_json());
  if (enable.is_null() || role.is_null() || handle.is_null() || !car || !monitor) return failure(kMissingKeys);
  if (!role.is_number_integer()) throw std::invalid_argument("\"connectionRole\" is not a whole number");
  if (!handle.is_number_integer()) throw std::invalid_argument("\"connectionHandle\" is not a whole number");
  const auto on = switch_of(enable);
  if (!on) return failure("enable must be true or false");

  BleDeviceCm* car_cm = nullptr;
  BleDeviceCm* monitor_cm = nullptr;
  try {
    car_cm = &(*car)->require_as<BleDeviceCm>(Feature::cm);
    monitor_cm = &(*monitor)->require_as<BleDeviceCm>(Feature::cm);
  } catch (const ble_device::BleDeviceFeatureMissingException& e) {
    return failure(e.what());
  } catch (const ble_device::BleDeviceGoneException& e) {
    return failure(e.what());
  }

  if (*on) {
    Outcome outcome = start(*car, *monitor, *car_cm, *monitor_cm, handle.get<int64_t>(), monitor_role(role.get<int64_t>()));
    if (outcome.success) (*car)->append_cmr(monitor->board());
    else (*car)->remove_cmr((*monitor)->device_comport());
    return answer(ordered_json{{"success", outcome.success}, {"message", std::move(outcome.message)}});
  }

  const uint64_t mark = (*monitor)->event_mark();
  monitor_cm->stop_monitoring(handle.get<int64_t>());
  const auto stopped = (*monitor)->wait_event(kCmStop, 10s, mark);
  if (!stopped) return answer(ordered_json{{"success", false}});
  (*car)->remove_cmr((*monitor)->device_comport());
  return answer(ordered_json{{"success", true}, {"message", *stopped}});
}

}  // namespace car_access

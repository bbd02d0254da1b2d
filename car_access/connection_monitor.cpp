#include "car_access/connection_monitor.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ble_device/ble_device.hpp"
#include "ble_device/ble_device_cm.hpp"
#include "ble_device/wire/app_specifier.hpp"
#include "car_access/car_access_device.hpp"
#include "car_access/resource.hpp"

namespace car_access {
namespace {

using namespace std::chrono_literals;
using ble_device::BleDeviceCm;
using ble_device::Feature;

constexpr int64_t kServingData = 17;  // NWP_CM_SERVING_DATA
constexpr int64_t kCmStart = 19;      // NWP_CM_START
constexpr int64_t kCmStop = 20;       // NWP_CM_STOP
constexpr int64_t kCentralRole = 8;   // CENTRAL_ROLE
constexpr auto kWindow = 5s;

const char* kMissingKeys = "carNodeComport, cmrNodeComport, connectionRole and connectionHandle are required";

struct Outcome {
  bool success;
  ordered_json message;
};

Task<Outcome> start(Waiting& waiting, CarAccessBleDevice::Use& car, CarAccessBleDevice::Use& monitor, BleDeviceCm& car_cm,
                    BleDeviceCm& monitor_cm, int64_t handle, int role) {
  car->ensure_update_conn_thread();
  print_line("start_cm_serving");
  const uint64_t mark = car->event_mark();
  car_cm.start_cm_serving(handle);
  const auto serving = co_await waiting.event(*car, kServingData, 10s, mark);
  const int64_t delta = ConnectionMonitor::time_delta(car->get_rtt());
  if (!serving || !serving->is_object()) co_return Outcome{false, "Error: didn't get event NWP_CM_SERVING_DATA "};

  // Armed before the command, so an answer that comes back at once is not missed.
  auto window = monitor->arm_wait_for_any_event();
  monitor_cm.start_monitoring(delta, 0, 5000, 3, 4, role, serving->value("data_len", ordered_json(0)).get<int64_t>(),
                              serving->value("data", ordered_json::array()));
  const std::string& port = monitor->device_comport();
  auto closed = [&] { return monitor->closing() || car->closing(); };
  const auto opened = Clock::now();
  while (Clock::now() - opened < kWindow) {
    // One wait for the next event of any type, up to 5 s.
    std::optional<int64_t> type;
    std::optional<ordered_json> record;
    co_await waiting.until({&monitor->wakes(), &car->wakes()}, kWindow, [&] {
      if (closed()) return true;
      std::tie(type, record) = window.wait(0);
      return type.has_value();
    });
    if (closed()) co_return Outcome{false, "Error: the boards were closed while monitoring started"};
    if (!type) co_return Outcome{false, "Error: no event from monitor '" + port + "' within 5 s"};
    if (*type == kCmStop) co_return Outcome{false, "Error: got CM_STOP"};
    if (*type == kCmStart) {
      ConnectionMonitor::print_start_event(*record);
      co_return Outcome{true, *record};
    }
  }
  co_return Outcome{false, "Error: monitor '" + port + "' did not report CM_START within 5 s"};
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

Task<HttpResponse> ConnectionMonitor::post(const HttpRequest& request, Waiting& waiting) {
  const ordered_json body = body_object(request);
  const auto car_port = text_of(body, "carNodeComport");
  const auto monitor_port = text_of(body, "cmrNodeComport");
  auto car = car_port ? DEVICES().find_last(*car_port) : std::nullopt;
  auto monitor = monitor_port ? DEVICES().find_last(*monitor_port) : std::nullopt;
  const auto role = value_of(body, "connectionRole");
  const auto handle = value_of(body, "connectionHandle");
  const auto enable = value_of(body, "enable");
  if (!enable || !role || !handle || !car || !monitor) co_return failure(kMissingKeys);
  const int64_t connection_role = integer_in(*role, "connectionRole", 0, 0xFF);
  const int64_t connection_handle = integer_in(*handle, "connectionHandle", 0, 0xFFFF);

  auto& car_cm = (*car)->require_as<BleDeviceCm>(Feature::cm);
  auto& monitor_cm = (*monitor)->require_as<BleDeviceCm>(Feature::cm);

  if (korvane::json_truthy(*enable)) {
    Outcome outcome = co_await start(waiting, *car, *monitor, car_cm, monitor_cm, connection_handle, monitor_role(connection_role));
    if (outcome.success) (*car)->append_cmr(monitor->board());
    else (*car)->remove_cmr((*monitor)->device_comport());
    co_return answer(ordered_json{{"success", outcome.success}, {"message", std::move(outcome.message)}});
  }

  const uint64_t mark = (*monitor)->event_mark();
  monitor_cm.stop_monitoring(connection_handle);
  const auto stopped = co_await waiting.event(**monitor, kCmStop, 10s, mark);
  if (!stopped) co_return answer(ordered_json{{"success", false}});
  (*car)->remove_cmr((*monitor)->device_comport());
  co_return answer(ordered_json{{"success", true}, {"message", *stopped}});
}

}  // namespace car_access

#include "car_access/channel_sounding.hpp"

#include <fmt/format.h>

#include <iostream>

#include "ble_device/ble_device_cs.hpp"
#include "ble_device/wire/cs_wire.hpp"

namespace car_access {

namespace {

using namespace std::chrono_literals;
using ble_device::BleDeviceCs;
using korvane::json_text;
namespace web = korvane::web;
using ble_device::wire::CsEventType;

constexpr int kCentralRole = 8;
constexpr double kSetupWait = 10, kEnableWait = 10, kDistanceWait = 3;
constexpr std::chrono::milliseconds kSetupSleep = 1s, kLoopPause = 100ms;

constexpr const char* kSetupKeysMissing = "carNodeComport, connectionRole and connectionHandle are required";
constexpr const char* kSoundingKeysMissing = "carNodeComport and enable are required";

int64_t ev(CsEventType t) { return static_cast<int64_t>(t); }

web::HttpResponse answer(bool success, const std::string& message) {
  return web::HttpResponse::json(ordered_json{{"success", success}, {"message", message}});
}

// The device's own words for a board without the feature, as the other resources answer it.
std::string no_cs_message(const ble_device::BleDevice& board) {
  try {
    board.require(ble_device::Feature::cs);
  } catch (const ble_device::BleDeviceFeatureMissingException& e) {
    return e.what();
  }
  return "The board has no Channel Sounding";
}

// A key of the body, absent and null both counting as absent.
std::optional<ordered_json> value_of(const ordered_json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return *it;
}

// false, 0 and empty values stop; everything else starts.
bool truthy(const ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

std::string value_text(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + value_text(v[i]);
    return s + "]";
  }
  return json_text(v);
}

ordered_json with_handle(const ordered_json& record, uint16_t conn_handle) {
  ordered_json r = record;
  r["conn_handle"] = conn_handle;
  return r;
}

}  // namespace

const ordered_json& CS_CONFIG_PARAMS() {
  static const ordered_json p{{"conn_handle", 0},
                              {"config_id", 0},
                              {"create_context", 1},
                              {"main_mode", 3},
                              {"sub_mode", 255},
                              {"main_mode_min_steps", 0},
                              {"main_mode_max_steps", 0},
                              {"main_mode_repetition", 0},
                              {"mode_zero_steps", 3},
                              {"role", 0},
                              {"rtt_type", 0},
                              {"cs_sync_phy", 1},
                              {"channel_map", std::vector<int>(10, 255)},
                              {"channel_map_repetition", 1},
                              {"ch_sel", 0},
                              {"ch3c_shape", 0},
                              {"ch3C_jump", 0}};
  return p;
}

const ordered_json& CS_SET_PROCEDURE_PARAMS() {
  static const ordered_json p{{"conn_handle", 0},
                              {"config_id", 0},
                              {"max_procedure_duration", 65535},
                              {"min_procedure_interval", 0},
                              {"max_procedure_interval", 0},
                              {"max_procedure_count", 1},
                              {"min_sub_event_length", 55000},
                              {"max_sub_event_length", 55000},
                              {"aci", 0},
                              {"phy", 1},
                              {"tx_power_delta", 128},
                              {"preferred_peer_antenna", 1},
                              {"snr_ctrl_i", 255},
                              {"snr_ctrl_r", 255},
                              {"enable", 0}};
  return p;
}

std::string obj_data_text(const std::string& caption, const ordered_json& record) {
  const std::string rule(70, '-');
  std::string s = caption + "\n" + rule + "\n";
  if (record.is_object())
    for (auto it = record.begin(); it != record.end(); ++it) s += it.key() + ": " + value_text(it.value()) + "\n";
  else
    s += value_text(record) + "\n";
  return s + rule + "\n";
}

void print_obj_data(const std::string& caption, const ordered_json& record) { std::cout << obj_data_text(caption, record) << std::flush; }

SoundingLoop& SoundingLoop::instance() {
  static SoundingLoop loop;
  return loop;
}

SoundingLoop::~SoundingLoop() { stop(); }

bool SoundingLoop::start(CarAccessBleDevice::Use car, BleDeviceCs& cs, uint16_t conn_handle) {
  std::lock_guard lock(mutex_);
  if (running_) return false;
  if (cs_thread_.joinable()) cs_thread_.join();  // a loop that stopped itself
  cs_stop_event_ = false;
  running_ = true;
  car_ = car.board();
  cs_thread_ = std::thread([this, car = std::move(car), &cs, conn_handle]() mutable { run_cs(std::move(car), cs, conn_handle); });
  return true;
}

void SoundingLoop::stop() {
  std::lock_guard lock(mutex_);
  cs_stop_event_ = true;
  // The loop's waits sleep on the car node's signal; raising it lets them see the flag at once.
  if (car_) car_->signal().notify();
  if (cs_thread_.joinable()) cs_thread_.join();
  car_.reset();
}

bool SoundingLoop::running() const { return running_; }

void SoundingLoop::remember_handle(const std::string& port, uint16_t conn_handle) {
  std::lock_guard lock(mutex_);
  handles_[port] = conn_handle;
}

uint16_t SoundingLoop::handle_of(const std::string& port) const {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(port);
  return it == handles_.end() ? 0 : it->second;
}

std::optional<ordered_json> wait_after(CarAccessBleDevice& board, std::initializer_list<int64_t> types, double seconds,
                                       uint64_t mark, const std::function<bool()>& stop) {
  std::optional<ordered_json> record;
  board.wait_until_ready(std::chrono::duration<double>(seconds), [&] {
    for (int64_t t : types)
      if ((record = board.all_event_list().get_event_from_list(t, mark))) return true;
    return stop && stop();
  });
  return record;
}

bool SoundingLoop::cs_proc_enable(CarAccessBleDevice& car, BleDeviceCs& cs, uint16_t conn_handle) {
  const auto stop = [&] { return stopping(car); };
  // Only events after this mark answer this procedure: an earlier one's late answers do not count.
  const uint64_t mark = car.event_mark();
  std::cout << "***** procedure enable *****" << std::endl;
  cs.procedure_enable(conn_handle, 0, 1);
  ++procedures_;
  if (auto r = wait_after(car, {ev(CsEventType::NWP_CS_PROCEDURE_ENABLE_COMPLETE)}, kEnableWait, mark, stop))
    print_obj_data("Procedure Enable", *r);
  if (stop()) return true;
  std::cout << "Waiting for NWP_CS_APP_DISTANCE_RESULTS" << std::endl;
  // A board with extended results enabled answers with the extended form instead of the plain one.
  auto distance = wait_after(
      car, {ev(CsEventType::NWP_CS_APP_DISTANCE_RESULTS), ev(CsEventType::NWP_CS_APP_DISTANCE_EXTENDED_RESULTS)},
      kDistanceWait, mark, stop);
  if (distance) {
    print_obj_data("Distance Results - initiator", *distance);
    return true;
  }
  return stop();
}

void SoundingLoop::run_cs(CarAccessBleDevice::Use car, BleDeviceCs& cs, uint16_t conn_handle) {
  try {
    while (!stopping(*car)) {
      cs.set_procedure_params(with_handle(CS_SET_PROCEDURE_PARAMS(), conn_handle));
      if (!cs_proc_enable(*car, cs, conn_handle)) {
        std::cout << "Error: CS procedure failed" << std::endl;
        cs_stop_event_ = true;
        break;
      }
      // The pause between procedures, cut short by a stop.
      car->wait_until_ready(kLoopPause, [&] { return cs_stop_event_.load(); });
    }
  } catch (const std::exception& e) {
    // Nothing escapes the loop's thread: a board that went away ends the sounding.
    std::cout << "Error: CS procedure failed: " << e.what() << std::endl;
    cs_stop_event_ = true;
  }
  running_ = false;
}

web::HttpResponse ChannelSoundingSetup::post(const web::HttpRequest& request) {
  const ordered_json body = request.json();
  const std::string port = body.at("carNodeComport").get<std::string>();
  auto car = DEVICES().find_last(port);
  const auto role = value_of(body, "connectionRole");
  const auto handle = value_of(body, "connectionHandle");
  if (!car || !role || !handle) return answer(false, kSetupKeysMissing);
  BleDeviceCs* cs = ble_device::cs_of(**car);
  if (!cs) return answer(false, no_cs_message(**car));
  const int64_t connection_role = role->get<int64_t>();
  const uint16_t conn_handle = handle->get<uint16_t>();

  std::cout << "***** read local cap *****" << std::endl;
  cs->read_local_supported_capabilities();
  std::this_thread::sleep_for(kSetupSleep);

  std::cout << "***** read remote cap *****" << std::endl;
  uint64_t mark = (*car)->event_mark();
  cs->read_remote_supported_capabilities(conn_handle);
  auto caps = wait_after(**car, {ev(CsEventType::NWP_CS_READ_REMOTE_CAPS)}, kSetupWait, mark);
  if (!caps) return answer(false, "Didn't get NWP_CS_READ_REMOTE_CAPS event");
  print_obj_data("Remote Capabilities", *caps);

  // Only the link's central starts the CS security exchange.
  if (connection_role == kCentralRole) {
    std::cout << "***** security enable *****" << std::endl;
    mark = (*car)->event_mark();
    cs->security_enable(conn_handle);
    auto security = wait_after(**car, {ev(CsEventType::NWP_CS_SECURITY_ENABLE_COMPLETE)}, kSetupWait, mark);
    if (!security) return answer(false, "Didn't get NWP_CS_SECURITY_ENABLE_COMPLETE event");
    print_obj_data("Security Enable", *security);
  }

  std::cout << "***** set default settings *****" << std::endl;
  cs->set_default_settings(conn_handle, 3, 1, 10);
  std::this_thread::sleep_for(kSetupSleep);

  std::cout << "***** create config *****" << std::endl;
  mark = (*car)->event_mark();
  cs->create_config(with_handle(CS_CONFIG_PARAMS(), conn_handle));
  auto config = wait_after(**car, {ev(CsEventType::NWP_CS_CONFIG_COMPLETE)}, kSetupWait, mark);
  if (!config) {
    std::cout << "Channel sounding setup failed" << std::endl;
    return answer(false, "Channel sounding setup failed");
  }
  print_obj_data("Create Config", *config);
  SoundingLoop::instance().remember_handle(port, conn_handle);
  return answer(true, "Channel sounding setup complete");
}

web::HttpResponse ChannelSounding::post(const web::HttpRequest& request) {
  const ordered_json body = request.json();
  const std::string port = body.at("carNodeComport").get<std::string>();
  auto car = DEVICES().find_last(port);
  const auto enable = value_of(body, "enable");
  if (!car || !enable) return answer(false, kSoundingKeysMissing);
  SoundingLoop& loop = SoundingLoop::instance();
  if (!truthy(*enable)) {
    loop.stop();
    return answer(true, "Channel sounding disabled");
  }
  BleDeviceCs* cs = ble_device::cs_of(**car);
  if (!cs) return answer(false, no_cs_message(**car));
  // A second loop would take the first one's events; the running one is left alone.
  if (!loop.start(std::move(*car), *cs, loop.handle_of(port))) return answer(true, "Channel sounding already running");
  return answer(true, "Channel sounding enabled");
}

}  // namespace car_access

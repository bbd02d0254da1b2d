#include "car_access/channel_sounding.hpp"

#include <fmt/format.h>

#include "car_access/resource.hpp"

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

web::HttpResponse reply(bool success, const std::string& message) {
  return answer(ordered_json{{"success", success}, {"message", message}});
}

// The car node's Channel Sounding feature; the board's own words (raised) when it has none or
// has gone.
BleDeviceCs& cs_feature(const CarAccessBleDevice& car) {
  return car.require_as<BleDeviceCs>(ble_device::Feature::cs);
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

void print_obj_data(const std::string& caption, const ordered_json& record) {
  std::string text = obj_data_text(caption, record);
  text.pop_back();
  print_line(text);
}

SoundingLoop& SoundingLoop::instance() {
  RequestLoop::instance();  // outlives the sounding loop, whose car node it may wake
  static SoundingLoop loop;
  return loop;
}

bool SoundingLoop::start(CarAccessBleDevice::Use car, BleDeviceCs& cs, uint16_t conn_handle) {
  if (running_) return false;
  cs_stop_event_ = false;
  running_ = true;
  {
    std::lock_guard lock(mutex_);
    car_ = car.board();
  }
  // std::function wants a copyable callable; the board's hold moves into the loop when it starts.
  auto held = std::make_shared<CarAccessBleDevice::Use>(std::move(car));
  RequestLoop::instance().detach([this, held, &cs, conn_handle](Waiting& waiting) {
    return run_cs(waiting, std::move(*held), cs, conn_handle);
  });
  return true;
}

void SoundingLoop::raise_stop() {
  cs_stop_event_ = true;
  wakes_.wake();
  std::lock_guard lock(mutex_);
  if (car_) car_->wakes().wake();
}

Task<void> SoundingLoop::stop(Waiting& waiting) {
  raise_stop();
  co_await waiting.until({&wakes_}, std::chrono::hours(1), [&] { return !running_; });
}

void SoundingLoop::stop() {
  raise_stop();
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return !running_; });
}

void SoundingLoop::ended() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    car_.reset();
  }
  ended_.notify_all();
  wakes_.wake();
}

void SoundingLoop::remember_handle(const std::string& port, uint16_t conn_handle) { handles_[port] = conn_handle; }

uint16_t SoundingLoop::handle_of(const std::string& port) const {
  auto it = handles_.find(port);
  return it == handles_.end() ? 0 : it->second;
}

Task<std::optional<ordered_json>> wait_after(Waiting& waiting, CarAccessBleDevice& board,
                                             EventTypes types, double seconds, uint64_t mark,
                                             Wakes* also, const std::function<bool()>& stop) {
  std::optional<ordered_json> record;
  auto ready = [&] {
    if (board.closing()) return true;
    for (int64_t t : types)
      if (t >= 0 && (record = board.all_event_list().get_event_from_list(t, mark))) return true;
    return stop && stop();
  };
  co_await waiting.until({&board.wakes(), also}, Seconds(seconds), ready);
  co_return record;
}

Task<bool> SoundingLoop::cs_proc_enable(Waiting& waiting, CarAccessBleDevice& car, BleDeviceCs& cs, uint16_t conn_handle) {
  const auto stop = [&] { return stopping(car); };
  // Only events after this mark answer this procedure: an earlier one's late answers do not count.
  const uint64_t mark = car.event_mark();
  print_line("***** procedure enable *****");
  cs.procedure_enable(conn_handle, 0, 1);
  ++procedures_;
  if (auto r = co_await wait_after(waiting, car, {ev(CsEventType::NWP_CS_PROCEDURE_ENABLE_COMPLETE), -1}, kEnableWait, mark,
                                   &wakes_, stop))
    print_obj_data("Procedure Enable", *r);
  if (stop()) co_return true;
  print_line("Waiting for NWP_CS_APP_DISTANCE_RESULTS");
  // A board with extended results enabled answers with the extended form instead of the plain one.
  auto distance = co_await wait_after(
      waiting, car, {ev(CsEventType::NWP_CS_APP_DISTANCE_RESULTS), ev(CsEventType::NWP_CS_APP_DISTANCE_EXTENDED_RESULTS)},
      kDistanceWait, mark, &wakes_, stop);
  if (distance) {
    print_obj_data("Distance Results - initiator", *distance);
    co_return true;
  }
  co_return stop();
}

Task<void> SoundingLoop::run_cs(Waiting& waiting, CarAccessBleDevice::Use car, BleDeviceCs& cs, uint16_t conn_handle) {
  try {
    while (!stopping(*car)) {
      cs.set_procedure_params(with_handle(CS_SET_PROCEDURE_PARAMS(), conn_handle));
      if (!co_await cs_proc_enable(waiting, *car, cs, conn_handle)) {
        print_line("Error: CS procedure failed");
        cs_stop_event_ = true;
        break;
      }
      // The pause between procedures, cut short by a stop.
      co_await waiting.until({&car->wakes(), &wakes_}, kLoopPause, [&] { return stopping(*car); });
    }
  } catch (const std::exception& e) {
    // A board that went away ends the sounding.
    print_line(std::string("Error: CS procedure failed: ") + e.what());
    cs_stop_event_ = true;
  }
  ended();
}

Task<web::HttpResponse> ChannelSoundingSetup::post(const web::HttpRequest& request, Waiting& waiting) {
  const ordered_json body = body_object(request);
  const auto port = text_of(body, "carNodeComport");
  auto car = port ? DEVICES().find_last(*port) : std::nullopt;
  const auto role = value_of(body, "connectionRole");
  const auto handle = value_of(body, "connectionHandle");
  if (!car || !role || !handle) co_return reply(false, kSetupKeysMissing);
  const int64_t connection_role = integer_in(*role, "connectionRole", 0, 0xFF);
  const auto conn_handle = static_cast<uint16_t>(integer_in(*handle, "connectionHandle", 0, 0xFFFF));
  BleDeviceCs& cs = cs_feature(**car);

  print_line("***** read local cap *****");
  cs.read_local_supported_capabilities();
  co_await waiting.sleep(kSetupSleep);

  print_line("***** read remote cap *****");
  uint64_t mark = (*car)->event_mark();
  cs.read_remote_supported_capabilities(conn_handle);
  auto caps = co_await wait_after(waiting, **car, {ev(CsEventType::NWP_CS_READ_REMOTE_CAPS), -1}, kSetupWait, mark);
  if (!caps) co_return reply(false, "Didn't get NWP_CS_READ_REMOTE_CAPS event");
  print_obj_data("Remote Capabilities", *caps);

  // Only the link's central starts the CS security exchange.
  if (connection_role == kCentralRole) {
    print_line("***** security enable *****");
    mark = (*car)->event_mark();
    cs.security_enable(conn_handle);
    auto security = co_await wait_after(waiting, **car, {ev(CsEventType::NWP_CS_SECURITY_ENABLE_COMPLETE), -1}, kSetupWait, mark);
    if (!security) co_return reply(false, "Didn't get NWP_CS_SECURITY_ENABLE_COMPLETE event");
    print_obj_data("Security Enable", *security);
  }

  print_line("***** set default settings *****");
  cs.set_default_settings(conn_handle, 3, 1, 10);
  co_await waiting.sleep(kSetupSleep);

  print_line("***** create config *****");
  mark = (*car)->event_mark();
  cs.create_config(with_handle(CS_CONFIG_PARAMS(), conn_handle));
  auto config = co_await wait_after(waiting, **car, {ev(CsEventType::NWP_CS_CONFIG_COMPLETE), -1}, kSetupWait, mark);
  if (!config) {
    print_line("Channel sounding setup failed");
    co_return reply(false, "Channel sounding setup failed");
  }
  print_obj_data("Create Config", *config);
  SoundingLoop::instance().remember_handle(*port, conn_handle);
  co_return reply(true, "Channel sounding setup complete");
}

Task<web::HttpResponse> ChannelSounding::post(const web::HttpRequest& request, Waiting& waiting) {
  const ordered_json body = body_object(request);
  const auto port = text_of(body, "carNodeComport");
  auto car = port ? DEVICES().find_last(*port) : std::nullopt;
  const auto enable = value_of(body, "enable");
  if (!car || !enable) co_return reply(false, kSoundingKeysMissing);
  SoundingLoop& loop = SoundingLoop::instance();
  if (!korvane::json_truthy(*enable)) {
    co_await loop.stop(waiting);
    co_return reply(true, "Channel sounding disabled");
  }
  BleDeviceCs& cs = cs_feature(**car);
  // A second loop would take the first one's events; the running one is left alone.
  if (!loop.start(std::move(*car), cs, loop.handle_of(*port))) co_return reply(true, "Channel sounding already running");
  co_return reply(true, "Channel sounding enabled");
}

}  // namespace car_access

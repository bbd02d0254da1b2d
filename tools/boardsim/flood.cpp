/*
 * Sends synthetic monitor or connection events at a steady rate by comparing the clock with what
 * has been sent so far. start() ends any earlier run, fixes the capped rate and the start time,
 * and calls tick(), which sends everything due and then books itself again through the board's
 * timer. Because the number due comes from total elapsed time and not from a count of ticks, a
 * late tick catches up in one burst and the average rate holds. The run ends when stop() is called
 * or the configured count is reached.
 */
#include "tools/boardsim/flood.hpp"

#include <algorithm>
#include <cmath>

#include "ble_device/wire/cm_wire.hpp"
#include "ble_device/wire/connection_wire.hpp"

namespace boardsim {
namespace {

using namespace ble_device::wire;
using namespace std::chrono_literals;

tesk::Layout extended(const tesk::Layout& base) {
  std::vector<tesk::Field> f = base.fields();
  f.push_back(tesk::fields::u32("seq"));
  f.push_back(tesk::fields::u32("send_time_us"));
  return tesk::Layout(std::move(f));
}

uint32_t monotonic_us() {
  // The cast keeps the low 32 bits, which wrap about every 71.6 minutes, so subtract two stamps as
  // unsigned 32-bit values.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

// Events are emitted in batches every tick; a short tick keeps latency low without a timer per event.
constexpr auto kTick = 2ms;

}  // namespace

const tesk::Layout& floodLayout(FloodKind kind) {
  static const tesk::Layout cm = extended(cmReportLayout());
  static const tesk::Layout conn = extended(connEventReportLayout());
  return kind == FloodKind::CmReport ? cm : conn;
}

size_t flood_frame_size(FloodKind kind) { return 6 + floodLayout(kind).fixed_size(); }

void FloodSource::start(const FloodConfig& config) {
  // Drops a pending tick first; otherwise the old timer would run on beside the new one.
  stop();
  config_ = config;
  rate_ = std::min(config.rate, kLineBytesPerSecond / double(flood_frame_size(config.kind)));
  seq_ = 0;
  running_ = true;
  started_ = Clock::now();
  tick();
}

void FloodSource::stop() {
  running_ = false;
  if (timer_) board_.cancel(*timer_), timer_.reset();
}

void FloodSource::tick() {
  // The timer that led here has fired, so its id is forgotten and stop() will not cancel it later.
  timer_.reset();
  if (!running_) return;
  const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
  // The added one makes event 0 due at once. At 1000 events a second, a tick 2 ms in gives
  // floor(2.0) + 1 = 3, so events 1 and 2 go out.
  uint64_t due = static_cast<uint64_t>(std::floor(elapsed * rate_)) + 1;
  // A count of 0 sets no limit.
  if (config_.count) due = std::min<uint64_t>(due, config_.count);
  const auto& layout = floodLayout(config_.kind);
  while (seq_ < due) {
    const uint32_t seq = seq_++;
    const uint32_t now = monotonic_us();
    if (config_.kind == FloodKind::CmReport) {
      board_.send_event(layout, {{"event", static_cast<uint16_t>(CmEventType::NWP_CM_REPORT)},
                                 {"connection_handle", 0},
                                 {"packet_len", 27},
                                 {"status", 0},
                                 {"conn_role", static_cast<uint8_t>(CmrConnectionRoleTypes::CM_CONNECTION_ROLE_CENTRAL)},
                                 {"rssi", board_.rssi()},
                                 {"channel", seq % 37},
                                 {"sn", seq & 1},
                                 {"nesn", (seq + 1) & 1},
                                 {"seq", seq},
                                 {"send_time_us", now}});
    } else {
      board_.send_event(layout, {{"event", static_cast<uint16_t>(ConnectionEventType::NWP_CONN_NOTI_CONN_EVENT)},
                                 {"status", 0},
                                 {"connection_handle", 0},
                                 {"channel", seq % 37},
                                 {"phy", 1},
                                 {"last_rssi", board_.rssi()},
                                 {"packets", seq & 0xFFFF},
                                 {"errors", 0},
                                 {"next_task_type", 128},
                                 {"next_task_time", 50000},
                                 {"event_counter", seq & 0xFFFF},
                                 {"time_stamp", now},
                                 {"event_type", 1},
                                 {"seq", seq},
                                 {"send_time_us", now}});
    }
  }
  if (config_.count && seq_ >= config_.count) {
    running_ = false;
    return;
  }
  timer_ = board_.after(kTick, [this] { tick(); });
}

}  // namespace boardsim

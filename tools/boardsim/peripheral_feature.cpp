#include "tools/boardsim/peripheral_feature.hpp"

#include "ble_device/wire/peripheral_wire.hpp"

namespace boardsim {

using namespace ble_device::wire;

tesk::Bytes PeripheralFeature::advertising_data(const std::string& name) {
  tesk::Bytes data{0x02, 0x01, 0x06};
  const size_t n = std::min<size_t>(name.size(), 31 - data.size() - 2);
  data.push_back(static_cast<uint8_t>(n + 1));
  data.push_back(0x09);  // Complete Local Name
  data.insert(data.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
  return data;
}

uint8_t PeripheralFeature::handle(uint8_t cmd, std::span<const uint8_t> data) {
  switch (static_cast<PeripheralCommands>(cmd)) {
    case PeripheralCommands::PERI_CMD_ADVERTISE_START: {
      auto r = advertiseStartCmdLayout().decode(data);
      if (!r.ok()) return kInvalidParameters;
      const uint8_t h = r.record["adv_handle"].get<uint8_t>();
      const uint16_t limit = r.record["duration_or_max_events"].get<uint16_t>();
      const uint8_t options = r.record["enable_options"].get<uint8_t>();
      if (limit_timer_) board_.cancel(*limit_timer_), limit_timer_.reset();
      adv_handle_ = h;
      const auto& c = board_.config();
      board_.radio().start_advertising({&board_, c.own_address_wire(), c.own_address_type(), advertising_data(c.adv_name)});
      board_.send_event_raw(static_cast<uint16_t>(PeripheralEventType::NWP_ADV_START_AFTER_ENABLE), std::span(&h, 1));
      // The duration counts in 10 ms units; an event limit runs at the advertising interval.
      std::chrono::microseconds span{0};
      if (options == static_cast<uint8_t>(AdvOptions::GAP_ADV_ENABLE_OPTIONS_USE_DURATION) && limit)
        span = std::chrono::milliseconds(10 * limit);
      if (options == static_cast<uint8_t>(AdvOptions::GAP_ADV_ENABLE_OPTIONS_USE_MAX_EVENTS) && limit)
        span = std::chrono::milliseconds(c.timing.adv_interval_ms * limit);
      if (span.count()) limit_timer_ = board_.after(span, [this] {
        limit_timer_.reset();
        stop(true);
      });
      return kAccepted;
    }
    case PeripheralCommands::PERI_CMD_ADVERTISE_STOP: {
      auto r = advertiseStopCmdLayout().decode(data);
      if (!r.ok()) return kInvalidParameters;
      if (!adv_handle_) {
        // Stopping what does not run still confirms, so a waiting host is not left hanging.
        const uint8_t h = r.record["adv_handle"].get<uint8_t>();
        board_.send_event_raw(static_cast<uint16_t>(PeripheralEventType::NWP_ADV_END_AFTER_DISABLE), std::span(&h, 1));
        return kAccepted;
      }
      stop(true);
      return kAccepted;
    }
  }
  return kUnknownCommand;
}

void PeripheralFeature::stop(bool report) {
  if (!adv_handle_) return;
  const uint8_t h = *adv_handle_;
  adv_handle_.reset();
  if (limit_timer_) board_.cancel(*limit_timer_), limit_timer_.reset();
  board_.radio().stop_advertising(&board_);
  if (report) board_.send_event_raw(static_cast<uint16_t>(PeripheralEventType::NWP_ADV_END_AFTER_DISABLE), std::span(&h, 1));
}

void PeripheralFeature::connected() { stop(true); }

void PeripheralFeature::reset() {
  adv_handle_.reset();
  if (limit_timer_) board_.cancel(*limit_timer_), limit_timer_.reset();
}


std::unique_ptr<Feature> make_peripheral_feature(SimBoard& board) { return std::make_unique<PeripheralFeature>(board); }

}  // namespace boardsim

#pragma once
// Peripheral feature: advertising with a Complete Local Name, stopped by command, by its
// duration or event limit, or by a central connecting.
#include <optional>

#include "tools/boardsim/sim_board.hpp"

namespace boardsim {

class PeripheralFeature : public Feature {
 public:
  using Feature::Feature;
  ble_device::wire::AppSpecifier app_specifier() const override {
    return ble_device::wire::AppSpecifier::APP_SPECIFIER_PERIPHERAL;
  }
  uint8_t handle(uint8_t cmd, std::span<const uint8_t> data) override;
  void reset() override;
  // A central connected: connectable advertising ends.
  void connected();

  // Flags (LE General Discoverable, BR/EDR not supported) and the Complete Local Name.
  static tesk::Bytes advertising_data(const std::string& name);

 private:
  void stop(bool report);

  std::optional<uint8_t> adv_handle_;
  std::optional<SimBoard::TimerId> limit_timer_;
};

}  // namespace boardsim

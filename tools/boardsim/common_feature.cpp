// Common feature: the board's own address and its reset through the NWP tunnel.
#include "ble_device/wire/common_wire.hpp"
#include "tools/boardsim/sim_board.hpp"

namespace boardsim {
namespace {

using namespace ble_device::wire;

class CommonFeature : public Feature {
 public:
  using Feature::Feature;
  AppSpecifier app_specifier() const override { return AppSpecifier::APP_SPECIFIER_COMMON; }

  uint8_t handle(uint8_t cmd, std::span<const uint8_t>) override {
    const auto& c = board_.config();
    switch (static_cast<CommonCommands>(cmd)) {
      case CommonCommands::COMMON_CMD_GET_DEV_ADDR:
        board_.send_event(commonDeviceAddressLayout(),
                          {{"event", static_cast<uint16_t>(CommonEventType::NWP_COMMON_DEVICE_ADDRESS)},
                           {"address_mode", c.address_mode},
                           {"id_address", c.id_address},
                           {"rp_address", c.rp_address}});
        return kAccepted;
      case CommonCommands::COMMON_CMD_RESET_DEVICE:
        board_.post([b = &board_] { b->control("reset"); });
        return kAccepted;
    }
    return kUnknownCommand;
  }
};

}  // namespace

std::unique_ptr<Feature> make_common_feature(SimBoard& board) { return std::make_unique<CommonFeature>(board); }

}  // namespace boardsim

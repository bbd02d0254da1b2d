// GATT feature: the MTU exchange, reported on both ends of the link.
#include <algorithm>

#include "ble_device/wire/gatt_wire.hpp"
#include "tools/boardsim/sim_board.hpp"

namespace boardsim {
namespace {

using namespace ble_device::wire;

class GattFeature : public Feature {
 public:
  using Feature::Feature;
  AppSpecifier app_specifier() const override { return AppSpecifier::APP_SPECIFIER_GATT; }

  // Every refusal returns before the first event, so a refused exchange is reported to neither
  // end.
  uint8_t handle(uint8_t cmd, std::span<const uint8_t> data) override {
    if (static_cast<GATTCommands>(cmd) != GATTCommands::GATT_CMD_MTU_EXCHANGE) return kUnknownCommand;
    auto r = mtuExchangeCmdLayout().decode(data);
    if (!r.ok()) return kInvalidParameters;
    const uint16_t h = r.record["conn_handle"].get<uint16_t>();
    SimBoard* peer = board_.radio().peer(h, &board_);
    if (!peer) return kUnknownConnection;
    // A request for 247 with limits of 185 here and 512 on the peer settles on 185.
    const uint16_t mtu = std::min({r.record["mtu_size"].get<uint16_t>(), board_.config().max_mtu, peer->config().max_mtu});
    // 23 is the smallest ATT MTU that Bluetooth LE allows.
    if (mtu < 23) return kInvalidParameters;
    updated(board_, h, mtu);
    // The peer's features run on its own thread, so its event is posted there and not sent from
    // this one. Handle and MTU are captured by value because the task may run after this call has
    // returned.
    peer->post([peer, h, mtu] { updated(*peer, h, mtu); });
    return kAccepted;
  }

 private:
  static void updated(SimBoard& board, uint16_t handle, uint16_t mtu) {
    board.send_event(mtuUpdatedLayout(), {{"event", static_cast<uint16_t>(GATTEventType::NWP_GATT_MTU_UPDATED_EVENT)},
                                          {"connection_handle", handle},
                                          {"new_conn_mtu", mtu}});
  }
};

}  // namespace

std::unique_ptr<Feature> make_gatt_feature(SimBoard& board) { return std::make_unique<GattFeature>(board); }

}  // namespace boardsim

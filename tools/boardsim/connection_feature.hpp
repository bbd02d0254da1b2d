#pragma once
// Connection feature: the board's view of its links (established and terminated on both ends
// with one shared handle), connection-event reports at the registered frequency, PHY updates
// and terminating links.
#include <map>
#include <optional>

#include "tools/boardsim/sim_board.hpp"

namespace boardsim {

class ConnectionFeature : public Feature {
 public:
  using Feature::Feature;
  ble_device::wire::AppSpecifier app_specifier() const override {
    return ble_device::wire::AppSpecifier::APP_SPECIFIER_CONNECTION;
  }
  uint8_t handle(uint8_t cmd, std::span<const uint8_t> data) override;
  void reset() override;

  // status: 0, or 0xFC for a link taken over by handover.
  void link_up(const Link& link, bool as_central, const tesk::Bytes& peer_address, uint8_t peer_address_type,
               uint8_t status = 0);
  void link_down(uint16_t handle, uint8_t reason, bool rtls);
  void phy_changed(uint16_t handle, uint8_t phy);

  bool has_link(uint16_t handle) const { return links_.count(handle) > 0; }
  size_t link_count() const { return links_.size(); }
  // The RTLS connection-parameters event of a link (ConnParamsRsp).
  void send_conn_params(uint16_t handle);

 private:
  struct LinkState {
    bool central = false;
    tesk::Bytes peer_address;
    uint8_t phy = 1;
    uint16_t interval = 40;
    uint16_t event_counter = 0;
    uint32_t packets = 0;
    bool phy_update_pending = false;
  };
  struct Registration {
    uint16_t handle = 0;
    uint8_t event_type = 255;
    uint8_t frequency = 10;
  };

  void schedule_reports();
  void report();

  std::map<uint16_t, LinkState> links_;
  std::optional<Registration> registration_;
  std::optional<SimBoard::TimerId> report_timer_;
};

}  // namespace boardsim

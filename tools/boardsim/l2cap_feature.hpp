#pragma once
// L2CAP feature: open PSMs, credit-based channels between two boards on a link, and the data
// sent on them. Credits are handed back at once, so a channel never runs out of them.
#include <map>
#include <set>

#include "tools/boardsim/sim_board.hpp"

namespace boardsim {

class L2capFeature : public Feature {
 public:
  using Feature::Feature;
  ble_device::wire::AppSpecifier app_specifier() const override {
    return ble_device::wire::AppSpecifier::APP_SPECIFIER_L2CAP;
  }
  uint8_t handle(uint8_t cmd, std::span<const uint8_t> data) override;
  void reset() override;
  void link_closed(uint16_t conn_handle);

 private:
  struct Channel {
    uint16_t conn_handle;
    uint16_t psm;
    uint16_t peer_cid;
  };
  static constexpr uint16_t kMtu = 251, kMps = 247, kCredits = 10, kCreditThreshold = 1;
  static constexpr uint16_t kResultPsmNotSupported = 0x0002;

  uint16_t allocate_cid() const;
  void established(uint16_t result, uint16_t cid, uint16_t psm, uint16_t peer_cid);
  // Runs on the peer: the initiator's request for one of our PSMs.
  void incoming(SimBoard* from, uint16_t conn_handle, uint16_t psm, uint16_t from_psm, uint16_t from_cid);
  void data_in(uint16_t cid, std::vector<uint8_t> data);
  void terminated(uint16_t cid, uint16_t reason);

  std::set<uint16_t> psms_;
  std::map<uint16_t, Channel> channels_;
};

}  // namespace boardsim

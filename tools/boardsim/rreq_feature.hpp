#pragma once
// Ranging requester feature: once started and enabled on a link, it reports NWP_RREQ_DATA_READY
// after every Channel Sounding procedure on that link, and answers requests for a procedure's
// ranging data with NWP_RREQ_STATUS when it cannot serve them.
#include <deque>
#include <map>

#include "tools/boardsim/sim_board.hpp"

namespace boardsim {

class RreqFeature : public Feature {
 public:
  // Procedures whose ranging data the peer keeps; an older counter has been overwritten.
  static constexpr size_t kKeptProcedures = 4;

  using Feature::Feature;
  ble_device::wire::AppSpecifier app_specifier() const override {
    return ble_device::wire::AppSpecifier::APP_SPECIFIER_RREQ;
  }
  uint8_t handle(uint8_t cmd, std::span<const uint8_t> data) override;
  void reset() override;
  // "rreq procedure HANDLE [COUNT]": COUNT Channel Sounding procedures ended on the link.
  std::optional<std::string> control(const std::vector<std::string>& words) override;

  // A Channel Sounding procedure ended on the link (called by the ranging module, or the control
  // command); an enabled requester then reports the data ready.
  void procedure_done(uint16_t conn_handle);

 private:
  struct Enabled {
    uint8_t mode = 1;
    uint16_t next_counter = 0;
    std::deque<uint16_t> kept;  // counters whose data the peer still holds, oldest first
  };

  void status(uint16_t conn_handle, uint8_t status);

  bool started_ = false;
  std::map<uint16_t, Enabled> enabled_;
};

}  // namespace boardsim

#pragma once
// Channel Sounding feature: the board as the initiator of CS procedures on one of its links. It
// answers the peer's capabilities, security, default settings and configurations, and each
// procedure with its enable-complete event, subevent results and their continuations, then a
// distance result computed from the ranging model (the extended form when asked for). A ranging
// board can be told to stop answering procedures. Settings survive a reboot, CS state does not.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/boardsim/ranging_model.hpp"
#include "tools/boardsim/sim_board.hpp"

namespace boardsim {

class CsFeature : public Feature {
 public:
  explicit CsFeature(SimBoard& board);
  ble_device::wire::AppSpecifier app_specifier() const override { return ble_device::wire::AppSpecifier::APP_SPECIFIER_CS; }
  uint8_t handle(uint8_t cmd, std::span<const uint8_t> data) override;
  void reset() override;

  // The control interface's "ranging ..." commands; absent for any other command.
  std::optional<std::string> control(const std::vector<std::string>& words) override;

 private:
  struct Config {
    ordered_json params;                      // the create command's record
    std::optional<ordered_json> procedure;    // the last procedure parameters
  };

  // HCI status of a command on a link: 0, or why the controller refuses it.
  uint8_t link_status(uint16_t conn_handle) const;
  void remote_caps(uint16_t conn_handle);
  void run_procedure(uint16_t conn_handle, uint8_t config_id);
  void send_results(uint16_t conn_handle, uint8_t config_id, uint16_t counter);
  // Runs fn later unless the board rebooted or the procedure was replaced in between.
  void procedure_later(std::chrono::microseconds delay, std::function<void()> fn);
  std::string status_text() const;
  double seconds_since_start() const;

  RangingModel model_;
  bool extended_ = false;
  bool silent_ = false;
  Clock::time_point started_;
  uint32_t step_seed_;

  std::map<uint8_t, Config> configs_;
  bool security_ = false;
  uint16_t procedure_counter_ = 0;
  uint64_t procedures_ = 0;
  std::optional<RangingSample> last_;
  uint64_t epoch_ = 0;            // a reboot forgets every answer under way
  uint64_t procedure_epoch_ = 0;  // a new enable or a disable forgets the procedure under way
};

}  // namespace boardsim

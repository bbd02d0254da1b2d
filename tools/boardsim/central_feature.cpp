// Central feature: scanning the virtual radio and initiating connections.
#include <algorithm>

#include "ble_device/wire/central_wire.hpp"
#include "tools/boardsim/sim_board.hpp"

namespace boardsim {
namespace {

using namespace ble_device::wire;

// A scan is a chain of tick() calls, each arming the timer for the next, until stop_scan() or
// reset() breaks it. Connecting is left to the virtual radio; this class only adds the timeout.
class CentralFeature : public Feature {
 public:
  using Feature::Feature;
  AppSpecifier app_specifier() const override { return AppSpecifier::APP_SPECIFIER_CENTRAL; }

  uint8_t handle(uint8_t cmd, std::span<const uint8_t> data) override {
    switch (static_cast<CentralCommands>(cmd)) {
      case CentralCommands::CENTRAL_CMD_SCAN_START: {
        auto r = scanStartCmdLayout().decode(data);
        if (!r.ok()) return kInvalidParameters;
        const uint16_t duration = r.record["scan_duration"].get<uint16_t>();
        // Taken over even while a scan is running. Such a repeated start keeps the devices found
        // so far and the tick chain, and replaces only this limit and the duration.
        max_reports_ = r.record["max_num_report"].get<uint8_t>();
        if (!scanning_) {
          scanning_ = true;
          seen_.clear();
          // Sent before the first tick(), which reports advertisers at once, so the host sees
          // "enabled" ahead of any report.
          board_.send_event_raw(static_cast<uint16_t>(CentralEventType::NWP_SCAN_ENABLED), {});
          tick();
        }
        // The duration counts in 10 ms units; 0 scans until stopped.
        if (end_timer_) board_.cancel(*end_timer_), end_timer_.reset();
        if (duration) end_timer_ = board_.after(std::chrono::milliseconds(10 * duration), [this] {
          // This timer has just fired, so its id is dropped before stop_scan() would try to cancel
          // it.
          end_timer_.reset();
          stop_scan();
        });
        return kAccepted;
      }
      case CentralCommands::CENTRAL_CMD_SCAN_STOP:
        // Confirmed even when idle, so a host waiting for "scan disabled" is answered.
        if (!scanning_) seen_.clear();
        // Gets an idle board past the guard in stop_scan(); together with the cleared list, the
        // host then receives a "disabled" event with no devices.
        scanning_ = true;
        stop_scan();
        return kAccepted;
      case CentralCommands::CENTRAL_CMD_CONNECT: {
        auto r = connectCmdLayout().decode(data);
        if (!r.ok()) return kInvalidParameters;
        const tesk::Bytes address = r.record["address"].get<tesk::Bytes>();
        const uint16_t timeout = r.record["timeout"].get<uint16_t>();
        // Without this, the timeout of an earlier connect command could end the new attempt early.
        if (connect_timer_) board_.cancel(*connect_timer_), connect_timer_.reset();
        board_.radio().connect(&board_, address, r.record["phy"].get<uint8_t>());
        // The timeout counts in 10 ms units; 0 keeps initiating until the peer advertises.
        if (timeout) connect_timer_ = board_.after(std::chrono::milliseconds(10 * timeout), [this] {
          connect_timer_.reset();
          // The timer is not cancelled when a link comes up, so it can fire after success; the
          // failure status goes out only if cancel_connect() returns true.
          if (board_.radio().cancel_connect(&board_))
            board_.command_status(kConnectionFailed, to_u8(app_specifier()),
                                  static_cast<uint8_t>(CentralCommands::CENTRAL_CMD_CONNECT));
        });
        return kAccepted;
      }
    }
    return kUnknownCommand;
  }

  // Ends a scan silently: unlike stop_scan(), it sends no "disabled" event. All three timers are
  // cancelled so that none acts after the restart.
  void reset() override {
    for (auto* t : {&tick_timer_, &end_timer_, &connect_timer_})
      if (*t) board_.cancel(**t), t->reset();
    scanning_ = false;
    seen_.clear();
  }

 private:
  // Sends one report per current advertiser on every pass, so a device that keeps advertising is
  // reported again and again.
  void tick() {
    tick_timer_.reset();
    if (!scanning_) return;
    for (const auto& adv : board_.radio().advertisers_except(&board_)) {
      board_.send_event(advReportLayout(), {{"event", static_cast<uint16_t>(CentralEventType::NWP_ADV_REPORT)},
                                            {"address_type", adv.address_type},
                                            {"address", adv.address},
                                            {"data_len", adv.adv_data.size()},
                                            {"data", adv.adv_data}});
      auto same = [&](const Seen& s) { return s.address == adv.address; };
      // The limit applies to the summary list, not to the live reports, and 0 means no limit. With
      // a limit of 2 and three advertisers, all three are reported each pass but only the first
      // two are listed. Devices are told apart by address alone.
      if (std::none_of(seen_.begin(), seen_.end(), same) && (max_reports_ == 0 || seen_.size() < max_reports_))
        seen_.push_back({adv.address_type, adv.address});
    }
    tick_timer_ = board_.after(std::chrono::milliseconds(board_.config().timing.scan_report_interval_ms), [this] { tick(); });
  }

  // Cancels both scan timers before it sends the summary, so no report follows the "disabled"
  // event. The list in seen_ stays until the next start or idle stop clears it.
  void stop_scan() {
    if (!scanning_) return;
    scanning_ = false;
    if (tick_timer_) board_.cancel(*tick_timer_), tick_timer_.reset();
    if (end_timer_) board_.cancel(*end_timer_), end_timer_.reset();
    ordered_json reports = ordered_json::array();
    for (const auto& s : seen_) reports.push_back({{"address_type", s.address_type}, {"bd_address", s.address}});
    board_.send_event(scanDisabledLayout(), {{"event", static_cast<uint16_t>(CentralEventType::NWP_SCAN_DISABLED)},
                                             {"reason", 0},
                                             {"numReport", seen_.size()},
                                             {"reports", reports}});
  }

  struct Seen {
    uint8_t address_type;
    tesk::Bytes address;
  };
  bool scanning_ = false;
  // Replaced by the value in each scan start command.
  uint8_t max_reports_ = 10;
  std::vector<Seen> seen_;
  // Each holds a value only while its timer is pending, which is what the cancel checks rely on.
  std::optional<SimBoard::TimerId> tick_timer_, end_timer_, connect_timer_;
};

}  // namespace

std::unique_ptr<Feature> make_central_feature(SimBoard& board) { return std::make_unique<CentralFeature>(board); }

}  // namespace boardsim

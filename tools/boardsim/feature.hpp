#pragma once
// One BLE stack feature of a simulated board, selected by its application specifier. Every call
// runs on the owning board's thread, so a feature keeps its state without locks.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ble_device/wire/app_specifier.hpp"

namespace boardsim {

class SimBoard;

inline constexpr uint8_t kAccepted = 0x00;
inline constexpr uint8_t kUnknownCommand = 0x01;
inline constexpr uint8_t kUnknownConnection = 0x02;
inline constexpr uint8_t kCommandDisallowed = 0x0C;
inline constexpr uint8_t kInvalidParameters = 0x12;
inline constexpr uint8_t kConnectionFailed = 0x3E;

class Feature {
 public:
  explicit Feature(SimBoard& board) : board_(board) {}
  virtual ~Feature() = default;

  virtual ble_device::wire::AppSpecifier app_specifier() const = 0;
  // One NWP command. Returns kAccepted, or the HCI status the board reports in a command status
  // event: kUnknownCommand for a code the feature lacks, kInvalidParameters for a payload that
  // does not fit, kUnknownConnection for a handle without a link.
  virtual uint8_t handle(uint8_t cmd, std::span<const uint8_t> data) = 0;
  // The board rebooted or lost power: forget everything.
  virtual void reset() {}
  // A control-socket command this feature serves (its answer line), absent for other commands.
  virtual std::optional<std::string> control(const std::vector<std::string>&) { return std::nullopt; }

 protected:
  SimBoard& board_;
};

std::unique_ptr<Feature> make_common_feature(SimBoard& board);
std::unique_ptr<Feature> make_peripheral_feature(SimBoard& board);
std::unique_ptr<Feature> make_central_feature(SimBoard& board);
std::unique_ptr<Feature> make_connection_feature(SimBoard& board);
std::unique_ptr<Feature> make_gatt_feature(SimBoard& board);
std::unique_ptr<Feature> make_l2cap_feature(SimBoard& board);
std::unique_ptr<Feature> make_handover_feature(SimBoard& board);
std::unique_ptr<Feature> make_cm_feature(SimBoard& board);
// A PHY change on a link the board serves to monitors: reported as a connection update.
void cm_phy_changed(Feature& cm, uint16_t handle, uint8_t phy);

}  // namespace boardsim

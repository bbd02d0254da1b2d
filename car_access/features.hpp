#pragma once
// The feature objects a car-access resource needs, looked up on one board. A board without the
// feature is a failure the resource answers with the board's port and the feature's name.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace car_access {

class CarAccessBleDevice;

// Raised when a board lacks the feature a step needs; the message names both.
class MissingFeature : public std::runtime_error {
 public:
  MissingFeature(const std::string& port, std::string_view feature)
      : std::runtime_error("Board '" + port + "' has no " + std::string(feature) + " feature") {}
};

// The name of a CmConnUpdateType value, absent for a value outside it.
std::optional<std::string_view> connection_update_type_name(int64_t value);

// Sends one NWP_CM_CONN_UPDATE_EVENT record to a monitor board as its update-connection command.
void send_connection_update(CarAccessBleDevice& monitor, const korvane::ordered_json& record);

}  // namespace car_access

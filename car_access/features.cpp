#include "car_access/features.hpp"

#include "car_access/car_access_device.hpp"

namespace car_access {

std::optional<std::string_view> connection_update_type_name(int64_t value) {
  switch (value) {
    case 0: return "CM_PHY_UPDATE_EVT";
    case 1: return "CM_CHAN_MAP_UPDATE_EVT";
    case 2: return "CM_PARAM_UPDATE_EVT";
    default: return std::nullopt;
  }
}

void send_connection_update(CarAccessBleDevice& monitor, const korvane::ordered_json&) {
  throw MissingFeature(monitor.device_comport(), "connection monitor");
}

}  // namespace car_access

#include "car_access/device_list.hpp"

#include "car_access/car_access_device.hpp"
#include "car_access/resource.hpp"
#include "rtls/rtls_node.hpp"
#include "rtls/rtls_subsystem.hpp"

namespace car_access {

korvane::web::HttpResponse DeviceList::get(const korvane::web::HttpRequest&) {
  ordered_json devices = ordered_json::array();
  for (const auto& board : DEVICES().snapshot()) {
    ordered_json entry = ordered_json::object();
    const auto node = board->device_node();
    entry["port"] = board->device_comport();
    entry["identifier"] = board->id_addr().value_or(node ? node->identifier().value_or("") : "");
    entry["serial_number"] = board->serial_number() ? ordered_json(*board->serial_number()) : ordered_json(nullptr);
    entry["role"] = board->role();
    entry["capabilities"] = node ? rtls::capability_roles(node->capabilities()) : std::vector<std::string>{};
    const auto port = board->serving_websocket_port();
    entry["websocket_port"] = port ? ordered_json(*port) : ordered_json(nullptr);
    const auto failure = board->port_failure();
    entry["state"] = failure ? "gone" : "open";
    entry["message"] = failure ? ordered_json(*failure) : ordered_json(nullptr);
    devices.push_back(std::move(entry));
  }
  return answer(ordered_json{{"devices", std::move(devices)}});
}

}  // namespace car_access

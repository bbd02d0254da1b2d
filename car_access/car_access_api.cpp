#include "car_access/car_access_api.hpp"

#include "car_access/advertise_scan.hpp"
#include "car_access/channel_sounding.hpp"
#include "car_access/configuration.hpp"
#include "car_access/device_list.hpp"
#include "car_access/connection_monitor.hpp"
#include "car_access/handover.hpp"
#include "car_access/initialize_devices.hpp"
#include "car_access/resource.hpp"

namespace car_access {

void build_api(korvane::web::Router& app) {
  add_resource(app, "/car_access/api/configuration", "POST", HandoverConfiguration::post, HandoverConfiguration::kMaxBody);
  add_resource(app, "/car_access/api/configuration", "GET", HandoverConfiguration::get);
  add_waiting_resource(app, "/car_access/api/initialize-devices", "POST", InitializeDevices::post);
  add_waiting_resource(app, "/car_access/api/initialize-devices", "DELETE", InitializeDevices::del);
  add_resource(app, "/car_access/api/devices", "GET", DeviceList::get);
  add_waiting_resource(app, "/car_access/api/advertise", "POST", Advertise::post);
  add_waiting_resource(app, "/car_access/api/scan", "POST", Scan::post);
  add_waiting_resource(app, "/car_access/api/handover", "POST", Handover::post);
  add_waiting_resource(app, "/connection-monitor/api/connection-monitor", "POST", ConnectionMonitor::post);
  add_waiting_resource(app, "/channel-sounding/api/channel-sounding", "POST", ChannelSounding::post);
  add_waiting_resource(app, "/channel-sounding/api/channel-sounding/setup", "POST", ChannelSoundingSetup::post);
}

void shutdown() { InitializeDevices::close_all(); }

}  // namespace car_access

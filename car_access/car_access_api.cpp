#include "car_access/car_access_api.hpp"

#include "car_access/channel_sounding.hpp"
#include "car_access/advertise_scan.hpp"
#include "car_access/configuration.hpp"
#include "car_access/device_list.hpp"
#include "car_access/connection_monitor.hpp"
#include "car_access/handover.hpp"
#include "car_access/initialize_devices.hpp"

namespace car_access {

void build_api(korvane::web::Router& app) {
  app.add("/car_access/api/configuration", "POST", HandoverConfiguration::post);
  app.add("/car_access/api/configuration", "GET", HandoverConfiguration::get);
  app.add("/car_access/api/initialize-devices", "POST", InitializeDevices::post);
  app.add("/car_access/api/initialize-devices", "DELETE", InitializeDevices::del);
  app.add("/car_access/api/devices", "GET", DeviceList::get);
  app.add("/car_access/api/advertise", "POST", Advertise::post);
  app.add("/car_access/api/scan", "POST", Scan::post);
  app.add("/car_access/api/handover", "POST", Handover::post);
  app.add("/connection-monitor/api/connection-monitor", "POST", ConnectionMonitor::post);
  app.add("/channel-sounding/api/channel-sounding", "POST", ChannelSounding::post);
  app.add("/channel-sounding/api/channel-sounding/setup", "POST", ChannelSoundingSetup::post);
}

void shutdown() { InitializeDevices::close_all(); }

}  // namespace car_access

#pragma once
// The main program's own REST resources under /korvane/api: the version, board discovery and the
// table of event names.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "korvane/discovery_queue.hpp"
#include "korvane/port_report.hpp"
#include "tesk/serial_ports.hpp"
#include "web/router.hpp"

namespace korvane {

// One candidate board of a discovery.
struct DeviceInfo {
  std::string port;
  std::string identifier;  // empty until the board was identified
  std::vector<std::string> capabilities;
  std::optional<std::string> serial_number;

  // {"port", "identifier", "capabilities", "serial_number"}; an absent serial number is null.
  ordered_json to_dict() const;
};

// Paths and file names the resources share.
class GeneralResource {
 public:
  // "logs" under the current working directory, created when missing; absolute.
  static std::filesystem::path get_log_path();
  // Local time as month_day_year_hour_minute_second, e.g. 12_17_2026_15_42_33.
  static std::string get_date_time();
  // <folder>/<date time>_<port name>.txt. A port's "/dev/" is dropped and other separators become
  // "_" (/dev/pts/3 gives pts_3), so the name is a file in the folder, not a path below it.
  static std::filesystem::path get_log_file(const std::filesystem::path& folder, const std::string& port);
};

// A board korvane holds open (one of the car-access set's boards). A discovery lists it from its
// open state and never resets it or opens it a second time, since that would end its stream.
struct OpenBoard {
  std::string port;
  std::string identifier;  // empty when the board was not identified
  std::vector<std::string> capabilities;
  std::optional<std::string> failure;  // the port failed after it was opened
};
// The boards the car-access set holds open now.
std::vector<OpenBoard> open_boards();

// Whether an enumerated port belongs to a Halden probe.
bool is_halden_port(const tesk::PortInfo& port);
// The Halden ports among `ports`, in their order, as candidates.
std::vector<DeviceInfo> candidates_of(const std::vector<tesk::PortInfo>& ports);
// The role names of a capability map (flag name → set), in the map's order.
std::vector<std::string> get_device_role(const ordered_json& capability_map);
// Event code (decimal text) → event name over every feature's event types.
ordered_json events_list();

// GET /korvane/api/available-devices: resets, opens and identifies every Halden port, up to ten at
// a time, and answers with the boards that were identified, in enumeration order.
class Devices : public GeneralResource {
 public:
  static constexpr size_t kWorkers = 10;

  web::HttpResponse get(const web::HttpRequest& request);

  // The ports of this computer that belong to Halden probes.
  static std::vector<DeviceInfo> get_devices_list_from_pc();
  // Initialises every candidate on at most `workers` threads at a time and returns the identified
  // ones in the candidates' order. A candidate on the port of an open board is taken from that
  // board as it is, without a reset.
  static std::vector<DeviceInfo> identify_devices(std::vector<DeviceInfo> candidates, size_t workers = kWorkers,
                                                  std::vector<PortReportEntry>* report = nullptr,
                                                  const std::vector<OpenBoard>& open = {});

  // The discovery's requests wait for their turn on a thread of their own, not on HTTP workers.
  void start();
  void stop();
  void get_later(const web::HttpRequest& request, web::Responder responder);

  // GET /korvane/api/port-report: each candidate port's outcome of the last discovery.
  web::HttpResponse port_report(const web::HttpRequest& request) const;
  const PortReport& report() const { return report_; }

 private:
  // Both requests would reset and open the same ports, so one discovery runs at a time and a
  // second request waits for the first to finish before it starts its own.
  std::mutex discovery_mutex_;
  PortReport report_;
  DiscoveryQueue queue_{[this] { return get(web::HttpRequest{}); }};
};

// Registers the resources of /korvane/api on `app`; the discovery resource is returned so that the
// program can stop its queue at the end.
std::shared_ptr<Devices> build_api(web::Router& app);

}  // namespace korvane

#include "korvane/korvane_restapi.hpp"
#include "korvane/layouts_document.hpp"

#include "common/log_files.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>

#include "ble_device/ble_device.hpp"
#include "ble_device/exceptions.hpp"
#include "ble_device/wire/event_types.hpp"
#include "car_access/car_access_device.hpp"
#include "car_access/initialize_devices.hpp"
#include "halden_util/halden_util.hpp"
#include "platform/local_time.hpp"
#include "platform/system_names.hpp"
#include "startup/korvane_config.hpp"
#include "rtls/rtls_node.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "tesk/port_address.hpp"

namespace korvane {
namespace fs = std::filesystem;
namespace {

// The resources' answers end with a line feed.
web::HttpResponse answer(const ordered_json& value) {
  web::HttpResponse response = web::HttpResponse::json(value);
  response.body += '\n';
  return response;
}

web::HttpResponse KorvaneVersion(const web::HttpRequest&) {
  return answer(ordered_json{{"version", std::string(APP_VERSION)}});
}

web::HttpResponse GetEventsList(const web::HttpRequest&) { return answer(events_list()); }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Two names of one port (a link and its target, "/dev/./pts/0" and "/dev/pts/0") count as one.
bool same_port(const std::string& a, const std::string& b) {
  if (a == b) return true;
  try {
    return tesk::canonical_port(a) == tesk::canonical_port(b);
  } catch (const std::invalid_argument&) {
    return false;
  }
}

bool starts_with_halden(std::string_view description) { return lower(description).starts_with("halden"); }

// Resets, opens and identifies one candidate on a worker thread; fills in its identifier and roles
// when the board answers. Nothing escapes: a failure leaves the identifier empty.
void initialize_device(DeviceInfo& info, const fs::path& log_folder, PortReportEntry& report) {
  std::unique_ptr<ble_device::BleDevice> device;
  report.port = info.port;
  report.serial_number = info.serial_number;
  report.remote = tesk::is_remote_port(info.port);
  try {
    // A port without a probe serial number has no probe to reset it, and a remote port's probe
    // sits on another machine, out of the local tool's reach; both are still tried.
    if (report.remote) {
      report.reset = ResetStep::skipped_remote;
      report.reset_message = "Remote port: its probe cannot be reset from this machine";
    } else if (!info.serial_number) {
      report.reset = ResetStep::skipped_no_serial;
      report.reset_message = "No probe serial number: nothing to reset";
    } else {
      const auto outcome = halden_util::HaldenUtil(*info.serial_number).reset(1000);
      if (!outcome.ok()) {
        report.reset = ResetStep::failed;
        report.reset_message = outcome.message();
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    device = std::make_unique<ble_device::BleDevice>(info.port, GeneralResource::get_log_file(log_folder, info.port),
                                                     ble_device::BleDeviceLoggingLevel::NONE);
    if (device->initialize()) {
      const auto node = device->device_node();
      if (node) {
        info.capabilities = get_device_role(node->capabilities());
        info.identifier = device->id_addr().value_or(node->identifier().value_or(""));
      }
    }
  } catch (const ble_device::BleDeviceException&) {
    // One write per line, so lines of workers finishing together do not interleave.
    std::cout << ("Port " + info.port + " not identified as ble agent\n") << std::flush;
  } catch (const std::exception& e) {
    // The reset tool missing, or any other failure: the candidate counts as not identified.
    if (!device) {
      report.reset = ResetStep::failed;
      report.reset_message = e.what();
    }
  } catch (...) {
  }
  if (!info.identifier.empty()) {
    report.outcome = PortOutcome::identified;
    report.identifier = info.identifier;
    report.message = "Identified as " + info.identifier;
  } else if (device && device->port_failure()) {
    const auto advice = advise_open_failure(info.port, device->port_failure_code());
    report.outcome = PortOutcome::cannot_open;
    report.message = advice.specific ? advice.reason : *device->port_failure();
    report.fix = advice.fix;
  } else if (report.reset == ResetStep::failed) {
    report.outcome = PortOutcome::reset_failed;
    report.message = "The reset tool failed: " + report.reset_message;
    report.fix = "Check that the probe's tool is installed in halden_util/halden beside korvane and that the probe is connected.";
  } else {
    report.outcome = PortOutcome::no_answer;
    report.message = "The port opened but no board answered the identify request in time";
    report.fix = "Check that the board runs the agent firmware and is powered; reset it and find boards again.";
  }
  if (device) {
    try {
      device->done();
    } catch (...) {
    }
  }
}

// A candidate on the port of an open board: listed from the board as it is, or, when its port has
// failed since, left out with the cause.
void take_open_board(DeviceInfo& info, const OpenBoard& board, PortReportEntry& report) {
  report.port = info.port;
  report.serial_number = info.serial_number;
  report.remote = tesk::is_remote_port(info.port);
  report.reset = ResetStep::skipped_open;
  report.reset_message = "The board is open for car access: not reset, so its stream goes on";
  if (board.failure) {
    report.outcome = PortOutcome::cannot_open;
    report.message = "The board is open for car access but its port failed: " + *board.failure;
    report.fix = "Close the boards and initialise them again once the board is back.";
    return;
  }
  if (board.identifier.empty()) {
    report.outcome = PortOutcome::no_answer;
    report.message = "The board is open for car access but was not identified";
    return;
  }
  info.identifier = board.identifier;
  info.capabilities = board.capabilities;
  report.outcome = PortOutcome::identified;
  report.identifier = info.identifier;
  report.message = "Identified as " + info.identifier + " (open for car access, listed as it is)";
}

}  // namespace

std::vector<OpenBoard> open_boards() {
  std::vector<OpenBoard> out;
  for (const auto& board : car_access::DEVICES().snapshot()) {
    OpenBoard open;
    open.port = board->device_comport();
    open.failure = board->port_failure();
    if (const auto node = board->device_node()) {
      open.capabilities = get_device_role(node->capabilities());
      open.identifier = board->id_addr().value_or(node->identifier().value_or(""));
    }
    out.push_back(std::move(open));
  }
  return out;
}

ordered_json DeviceInfo::to_dict() const {
  ordered_json out = ordered_json::object();
  out["port"] = port;
  out["identifier"] = identifier;
  out["capabilities"] = capabilities;
  out["serial_number"] = serial_number ? ordered_json(*serial_number) : ordered_json(nullptr);
  return out;
}

fs::path GeneralResource::get_log_path() {
  fs::path folder = fs::absolute(fs::current_path() / "logs");
  create_private_folder(folder);
  return folder;
}

std::string GeneralResource::get_date_time() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = korvane::platform::local_time(now);
  char text[32];
  std::strftime(text, sizeof text, "%m_%d_%Y_%H_%M_%S", &local);
  return text;
}

fs::path GeneralResource::get_log_file(const fs::path& folder, const std::string& port) {
  // Valid on every system: a remote port's ':' would be refused on Windows.
  return folder / (get_date_time() + "_" + platform::port_file_name_part(port) + ".txt");
}

bool is_halden_port(const tesk::PortInfo& port) {
  if (port.description.starts_with("Halden Class Application/User UART")) return true;
  const std::string name = fs::path(port.device).filename().string();
  if (name.starts_with("ttyACM") && starts_with_halden(port.description)) return true;
  return port.device.find("cu.usbmodem") != std::string::npos && starts_with_halden(port.description);
}

std::vector<DeviceInfo> candidates_of(const std::vector<tesk::PortInfo>& ports) {
  std::vector<DeviceInfo> out;
  for (const auto& port : ports) {
    // A remote port (socket://) is listed in the ports file on purpose, whatever its description.
    if (!is_halden_port(port) && !tesk::is_remote_port(port.device)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const DeviceInfo& d) { return same_port(d.port, port.device); })) continue;
    DeviceInfo info;
    info.port = port.device;
    if (!port.serial_number.empty()) info.serial_number = port.serial_number;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::string> get_device_role(const ordered_json& capability_map) {
  return rtls::capability_roles(capability_map);
}

ordered_json events_list() {
  ordered_json table = ordered_json::object();
  for (const auto& [name, enumeration] : ble_device::wire::all_event_type_tables()) {
    std::vector<int64_t> seen;
    for (const auto& member : enumeration->members()) {
      // A member that only repeats an earlier value of its own enumeration is an alias.
      if (std::find(seen.begin(), seen.end(), member.value) != seen.end()) continue;
      seen.push_back(member.value);
      // A later enumeration renames a shared code; the entry keeps its first place.
      table[std::to_string(member.value)] = std::string(member.name);
    }
  }
  return table;
}

std::vector<DeviceInfo> Devices::get_devices_list_from_pc() { return candidates_of(tesk::list_ports()); }

std::vector<DeviceInfo> Devices::identify_devices(std::vector<DeviceInfo> candidates, size_t workers,
                                                  std::vector<PortReportEntry>* report, const std::vector<OpenBoard>& open) {
  const fs::path log_folder = get_log_path();
  std::vector<PortReportEntry> entries(candidates.size());
  std::vector<size_t> to_open;
  for (size_t k = 0; k < candidates.size(); ++k) {
    // The last board opened on a port is the one its stream comes from.
    auto board =
        std::find_if(open.rbegin(), open.rend(), [&](const OpenBoard& b) { return same_port(b.port, candidates[k].port); });
    if (board != open.rend()) take_open_board(candidates[k], *board, entries[k]);
    else to_open.push_back(k);
  }
  if (!to_open.empty()) {
    // Each worker takes the next candidate not yet taken; each writes only its own entry.
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    const size_t count = std::min(std::max<size_t>(workers, 1), to_open.size());
    for (size_t i = 0; i < count; ++i) {
      pool.emplace_back([&] {
        for (size_t n; (n = next.fetch_add(1)) < to_open.size();) {
          const size_t k = to_open[n];
          initialize_device(candidates[k], log_folder, entries[k]);
        }
      });
    }
    for (auto& t : pool) t.join();
  }
  if (report) *report = std::move(entries);
  std::vector<DeviceInfo> identified;
  for (auto& c : candidates)
    if (!c.identifier.empty()) identified.push_back(std::move(c));
  return identified;
}

web::HttpResponse Devices::get(const web::HttpRequest&) {
  std::lock_guard lock(discovery_mutex_);
  // No car-access board is opened or closed while the discovery runs, so what it finds open stays
  // open and no board is reset while it is being opened.
  const auto hold = car_access::InitializeDevices::hold_boards();
  ordered_json list = ordered_json::array();
  std::vector<PortReportEntry> entries;
  for (const auto& device : identify_devices(get_devices_list_from_pc(), kWorkers, &entries, open_boards()))
    list.push_back(device.to_dict());
  report_.store(std::move(entries));
  return answer(list);
}

void Devices::start() { queue_.start(); }
void Devices::stop() { queue_.stop(); }

void Devices::get_later(const web::HttpRequest&, web::Responder responder) { queue_.submit(std::move(responder)); }

web::HttpResponse Devices::port_report(const web::HttpRequest&) const { return answer(report_.to_json()); }

std::shared_ptr<Devices> build_api(web::Router& app) {
  auto devices = std::make_shared<Devices>();
  devices->start();
  app.add("/korvane/api/version", "GET", KorvaneVersion);
  app.add_async("/korvane/api/available-devices", "GET",
                [devices](const web::HttpRequest& r, web::Responder responder) { devices->get_later(r, std::move(responder)); });
  app.add("/korvane/api/events-list", "GET", GetEventsList);
  app.add("/korvane/api/layouts", "GET", [](const web::HttpRequest&) { return answer(layouts_document()); });
  app.add("/korvane/api/port-report", "GET", [devices](const web::HttpRequest& r) { return devices->port_report(r); });
  return devices;
}

}  // namespace korvane

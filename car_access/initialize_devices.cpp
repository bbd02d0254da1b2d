#include "car_access/initialize_devices.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "car_access/base.hpp"
#include "car_access/car_access_device.hpp"
#include "car_access/resource.hpp"
#include "common/logging.hpp"
#include "halden_util/halden_util.hpp"
#include "startup/free_port.hpp"
#include "tesk/port_address.hpp"
#include "tesk/serial_ports.hpp"

namespace car_access {
namespace {

// The board boots after its reset before it answers on its port.
constexpr auto kBootSettle = std::chrono::seconds(1);

// Opening and closing never overlap: the same port is never opened twice, and a close does not
// race an initialisation that is still adding boards.
std::mutex& open_close_mutex() {
  static std::mutex m;
  return m;
}

struct Entry {
  std::string port;
  std::optional<std::string> serial_number;
  std::string role = {};  // the UI's name for what the board does; kept on the board for GET devices
};

// A port name as a message shows it: control characters written as \xNN.
std::string shown(const std::string& port) {
  std::string out;
  for (char c : port) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? fmt::format("\\x{:02x}", u) : std::string(1, c);
  }
  return out;
}

// Every entry checked before any board is touched, so a bad body opens nothing.
std::vector<Entry> entries_of(const ordered_json& body) {
  const auto list = body.find("deviceList");
  if (list == body.end()) throw BadRequest("The body has no \"deviceList\"");
  if (!list->is_array()) throw BadRequest("\"deviceList\" is not an array");
  std::vector<Entry> out;
  for (const auto& e : *list) {
    if (!e.is_object()) throw BadRequest("A \"deviceList\" entry is not an object");
    Entry entry{required_text(e, "port"), std::nullopt};
    if (const auto c = tesk::control_character_in(entry.port))
      throw BadRequest(fmt::format("Port \"{}\" holds the control character 0x{:02x}", shown(entry.port), *c));
    const auto serial = e.find("serial_number");
    if (serial == e.end()) throw BadRequest("A \"deviceList\" entry has no \"serial_number\"");
    // Discovery answers null for a port without a probe serial number; such a board has no probe
    // to reset it and is opened as it is.
    if (serial->is_string()) entry.serial_number = serial->get<std::string>();
    else if (!serial->is_null()) throw BadRequest("\"serial_number\" is not text");
    if (const auto role = e.find("role"); role != e.end() && role->is_string()) entry.role = role->get<std::string>();
    out.push_back(std::move(entry));
  }
  return out;
}

std::string canonical_or_refuse(const std::string& port) {
  try {
    return tesk::canonical_port(port);
  } catch (const std::invalid_argument& e) {
    throw BadRequest(e.what());
  }
}

// A port is opened once, and only one that enumeration lists: a list naming a port twice, in any
// spelling, or naming something else (another terminal, a multiplexer, a listener) opens nothing.
void check_ports(const std::vector<Entry>& entries) {
  std::map<std::string, std::string> named;  // canonical form → the name the list used first
  for (const auto& entry : entries) {
    const std::string canonical = canonical_or_refuse(entry.port);
    const auto [it, fresh] = named.emplace(canonical, entry.port);
    if (!fresh)
      throw BadRequest(it->second == entry.port
                           ? "Port " + shown(entry.port) + " is named twice in \"deviceList\""
                           : "Ports " + shown(it->second) + " and " + shown(entry.port) +
                                 " in \"deviceList\" are the same port");
  }
  std::set<std::string> listed;
  for (const auto& port : tesk::list_ports()) {
    try {
      listed.insert(tesk::canonical_port(port.device));
    } catch (const std::invalid_argument&) {
    }
  }
  for (const auto& [canonical, port] : named)
    if (!listed.contains(canonical))
      throw BadRequest("Port " + shown(port) +
                       " is not a serial port korvane lists; GET /korvane/api/available-devices lists the boards, "
                       "and a port can be added to the ports file that " + std::string(tesk::kPortsFileVariable) +
                       " names");
}

// Every board with a probe is reset at once, then all boot together for one settle time, so the
// whole list takes about as long as one board.
void reset_together(const std::vector<Entry>& entries) {
  if (entries.empty()) return;
  std::vector<halden_util::HaldenUtil> probes;
  std::vector<const Entry*> reset;
  for (const auto& entry : entries)
    if (entry.serial_number) {
      probes.emplace_back(*entry.serial_number);
      reset.push_back(&entry);
    }
  const auto results = halden_util::HaldenUtil::reset_together(probes, 1000);
  for (size_t i = 0; i < results.size(); ++i)
    if (!results[i].error.empty())
      korvane::log::root()->error("Reset of {} failed: {}", reset[i]->port, results[i].error);
  std::this_thread::sleep_for(kBootSettle);
}

ordered_json open_ports() {
  ordered_json ports = ordered_json::array();
  for (const auto& b : DEVICES().snapshot()) ports.push_back(b->serving_websocket_port().value_or(b->websocket_port().value_or(0)));
  return ports;
}

// On the boards thread: resets all boards together, then opens them in order, each streaming on
// the first free port from start_port + i (or on a port the system picks when no start was given).
ordered_json open_boards(const std::vector<Entry>& entries, std::optional<int64_t> start_port) {
  std::lock_guard lock(open_close_mutex());
  // A request that waited behind another one finds its boards open.
  if (!DEVICES().empty()) return open_ports();
  check_ports(entries);
  const auto log_file = Base::get_logging_file_path();

  reset_together(entries);
  ordered_json ports = ordered_json::array();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    const int port = start_port ? InitializeDevices::get_free_port(static_cast<int>(
                                      std::min<int64_t>(*start_port + static_cast<int64_t>(i), 65535)))
                                : 0;
    auto board = std::make_shared<CarAccessBleDevice>(entry.port, log_file, ble_device::BleDeviceLoggingLevel::ALL,
                                                      port, 100, true);
    board->set_entry(entry.role, entry.serial_number);
    const bool opened = board->initialize();
    ports.push_back(port ? port : board->serving_websocket_port().value_or(0));
    if (opened) DEVICES().append(std::move(board));
    else board->close();
  }
  return ports;
}

}  // namespace

bool InitializeDevices::is_port_in_use(int port) { return korvane::is_port_in_use(port, korvane::PortSearchNotes::console); }

int InitializeDevices::get_free_port(int start) {
  return korvane::get_free_port(std::string(korvane::SERVER_IP), start, korvane::PortSearchNotes::console).second;
}

Task<HttpResponse> InitializeDevices::post(const HttpRequest& request, Waiting& waiting) {
  // While boards are open any JSON body is answered with their ports.
  const ordered_json body = body_json(request);
  if (!DEVICES().empty()) co_return answer(open_ports());
  if (!body.is_object()) throw BadRequest("The request body is not a JSON object");
  const std::vector<Entry> entries = entries_of(body);
  std::optional<int64_t> start_port;
  if (const auto start = value_of(body, "startPort")) start_port = integer_in(*start, "startPort", 1, 65535);
  const ordered_json ports =
      co_await waiting.blocking([&] { return open_boards(entries, start_port); }, &RequestLoop::instance().boards());
  co_return answer(ports);
}

std::unique_lock<std::mutex> InitializeDevices::hold_boards() { return std::unique_lock(open_close_mutex()); }

void InitializeDevices::close_all() {
  std::lock_guard lock(open_close_mutex());
  // Taken out first, so no new request finds a board that is being closed.
  auto boards = DEVICES().take_all();
  // Every loop and forwarding thread is told to end before the first board closes, since a car
  // node's thread may be sending to a monitor board.
  for (const auto& b : boards) b->stop_using();
  for (const auto& b : boards) b->close();
}

Task<HttpResponse> InitializeDevices::del(const HttpRequest&, Waiting& waiting) {
  co_await waiting.blocking([] { close_all(); }, &RequestLoop::instance().boards());
  print_line("Delete devices");
  co_return answer(ordered_json{{"success", true}});
}

}  // namespace car_access

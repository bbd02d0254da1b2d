#include "car_access/initialize_devices.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "car_access/base.hpp"
#include "car_access/car_access_device.hpp"
#include "common/logging.hpp"
#include "halden_util/halden_util.hpp"
#include "startup/free_port.hpp"

namespace car_access {
namespace {

// Opening and closing never overlap: the same port is never opened twice, and a close does not
// race an initialisation that is still adding boards.
std::mutex& open_close_mutex() {
  static std::mutex m;
  return m;
}

struct Entry {
  std::string port;
  std::optional<std::string> serial_number;
  std::string role;  // the UI's name for what the board does; kept on the board for GET devices
};

// Every entry checked before any board is touched, so a bad body opens nothing.
std::vector<Entry> entries_of(const ordered_json& body) {
  const auto list = body.find("deviceList");
  if (list == body.end()) throw std::invalid_argument("the body has no \"deviceList\"");
  if (!list->is_array()) throw std::invalid_argument("\"deviceList\" is not an array");
  std::vector<Entry> out;
  for (const auto& e : *list) {
    if (!e.is_object()) throw std::invalid_argument("a \"deviceList\" entry is not an object");
    Entry entry{required_text(e, "port"), std::nullopt};
    const auto serial = e.find("serial_number");
    if (serial == e.end()) throw std::invalid_argument("a \"deviceList\" entry has no \"serial_number\"");
    // Discovery answers null for a port without a probe serial number; such a board has no probe
    // to reset it and is opened as it is.
    if (serial->is_string()) entry.serial_number = serial->get<std::string>();
    else if (!serial->is_null()) throw std::invalid_argument("\"serial_number\" is not text");
    if (const auto role = e.find("role"); role != e.end() && role->is_string()) entry.role = role->get<std::string>();
    out.push_back(std::move(entry));
  }
  return out;
}

ordered_json open_ports() {
  ordered_json ports = ordered_json::array();
  for (const auto& b : DEVICES().snapshot()) ports.push_back(b->serving_websocket_port().value_or(0));
  return ports;
}

}  // namespace

bool InitializeDevices::is_port_in_use(int port) { return korvane::is_port_in_use(port, korvane::PortSearchNotes::console); }

int InitializeDevices::get_free_port(int start) {
  return korvane::get_free_port(std::string(korvane::SERVER_IP), start, korvane::PortSearchNotes::console).second;
}

korvane::web::HttpResponse InitializeDevices::post(const korvane::web::HttpRequest& request) {
  const ordered_json body = body_object(request);
  std::lock_guard lock(open_close_mutex());
  if (!DEVICES().empty()) return answer(open_ports());

  const std::vector<Entry> entries = entries_of(body);
  // Without startPort each stream takes a port the system gives it, so no caller has to guess free ones.
  const bool chosen = body.contains("startPort");
  const int64_t start_port = chosen ? required_integer(body, "startPort") : 0;
  if (chosen && (start_port < 1 || start_port > 65535)) throw std::invalid_argument("\"startPort\" is outside 1 to 65535");
  const auto log_file = Base::get_logging_file_path();

  ordered_json ports = ordered_json::array();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if (entry.serial_number) {
      try {
        halden_util::HaldenUtil(*entry.serial_number).reset(1000);
      } catch (const std::exception& e) {
        korvane::log::root()->error("Reset of {} failed: {}", entry.port, e.what());
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int port =
        chosen ? get_free_port(static_cast<int>(std::min<int64_t>(start_port + static_cast<int64_t>(i), 65535))) : 0;
    auto board = std::make_shared<CarAccessBleDevice>(entry.port, log_file, ble_device::BleDeviceLoggingLevel::ALL,
                                                      port, 100, true);
    board->set_entry(entry.role, entry.serial_number);
    if (board->initialize()) {
      ports.push_back(chosen ? port : board->serving_websocket_port().value_or(0));
      DEVICES().append(std::move(board));
    } else {
      ports.push_back(port);
      board->close();
    }
  }
  return answer(ports);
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

korvane::web::HttpResponse InitializeDevices::del(const korvane::web::HttpRequest&) {
  close_all();
  std::printf("Delete devices\n");
  std::fflush(stdout);
  return answer(ordered_json{{"success", true}});
}

}  // namespace car_access

#include "car_access/advertise_scan.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "ble_device/ble_device.hpp"
#include "car_access/base.hpp"
#include "car_access/car_access_device.hpp"

namespace car_access {
namespace {

using ble_device::Feature;
constexpr int64_t kAdvReport = 5;        // NWP_ADV_REPORT
constexpr int64_t kLinkEstablished = 6;  // NWP_LINK_ESTABLISHED_EVENT
constexpr uint8_t kCompleteLocalName = 9;

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t follow;
    uint32_t cp;
    if (c < 0x80) follow = 0, cp = c;
    else if (c >= 0xC2 && c <= 0xDF) follow = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) follow = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) follow = 3, cp = c & 0x07;
    else return false;
    if (i + follow >= s.size() && follow > 0) return false;
    for (size_t k = 1; k <= follow; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((follow == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (follow == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += follow + 1;
  }
  return true;
}

std::string decimal_list(const ordered_json& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) out += (i ? ", " : "") + bytes[i].dump();
  return out + "]";
}

void print_connection(const ordered_json& record) {
  std::string text = "connection_data\n" + std::string(70, '-') + "\n";
  for (const auto& [key, value] : record.items())
    text += key + ": " + (value.is_array() ? decimal_list(value) : value.is_string() ? value.get<std::string>() : value.dump()) + "\n";
  text += std::string(70, '-') + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

bool search_peer_name(const ordered_json& data, std::string_view peer_name) {
  if (!data.is_array()) return false;
  std::string bytes;
  for (const auto& b : data) {
    if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) return false;
    bytes.push_back(static_cast<char>(b.get<int>()));
  }
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t length = static_cast<unsigned char>(bytes[pos]);
    if (length == 0) return false;
    // A structure whose type byte or name runs past the end of the data is cut short: no match.
    if (pos + length >= bytes.size()) return false;
    if (static_cast<unsigned char>(bytes[pos + 1]) == kCompleteLocalName) {
      const std::string name = bytes.substr(pos + 2, length - 1);
      return valid_utf8(name) && name == peer_name;
    }
    pos += length + 1;
  }
  return false;
}

korvane::web::HttpResponse Advertise::post(const korvane::web::HttpRequest& request) {
  const ordered_json body = body_object(request);
  const std::string port = required_text(body, "comPort");
  auto boards = DEVICES().find_all(port);
  try {
    for (auto& board : boards) board->peripheral();
  } catch (const ble_device::BleDeviceFeatureMissingException& e) {
    return failure(e.what());
  } catch (const ble_device::BleDeviceGoneException& e) {
    return failure(e.what());
  }
  for (auto& board : boards) board->peripheral().start_advertising(0, 0, 0);
  return answer(body);
}

korvane::web::HttpResponse Scan::post(const korvane::web::HttpRequest& request) {
  const ordered_json body = body_object(request);
  const std::string port = required_text(body, "comPort");
  auto boards = DEVICES().find_all(port);
  if (boards.empty()) return answer(ordered_json::array());
  try {
    for (auto& board : boards) board->central();
  } catch (const ble_device::BleDeviceFeatureMissingException& e) {
    return failure(e.what());
  } catch (const ble_device::BleDeviceGoneException& e) {
    return failure(e.what());
  }

  std::optional<ordered_json> connection;
  for (auto& board : boards) {
    auto& central = board->central();
    auto& events = board->all_event_list();
    central.start_scan(0, 0, 0);
    connection.reset();
    bool connected = false;
    // No time limit: the loop sleeps until the board delivers a report or a link, and ends when
    // the boards are closed.
    while (!connected) {
      board->wait_until_ready(std::chrono::hours(1), [&] {
        return events.is_event_in_list(kAdvReport) || events.is_event_in_list(kLinkEstablished);
      });
      if (board->closing()) return answer(nullptr);
      if (auto report = events.get_event_from_list(kAdvReport); report && !report->empty()) {
        const auto data = report->find("data");
        if (data != report->end() && search_peer_name(*data, kPeerName)) {
          central.stop_scan();
          connected = true;
          const ordered_json address_type = report->value("address_type", ordered_json(0));
          const ordered_json address = report->value("address", ordered_json::array());
          print("Create a connection with " + decimal_list(address) + " as a central");
          central.connect(address_type.get<int64_t>(), address, 1, 0);
          connection = board->wait_event(kLinkEstablished, std::chrono::seconds(30));
        }
      }
      if (events.is_event_in_list(kLinkEstablished)) {
        print("Connection created as a peripheral");
        central.stop_scan();
        connected = true;
        connection = events.get_event_from_list(kLinkEstablished);
      }
    }
    if (connection) print_connection(*connection);
  }
  return answer(connection ? *connection : ordered_json(nullptr));
}

}  // namespace car_access

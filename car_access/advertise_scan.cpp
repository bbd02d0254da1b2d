#include "car_access/advertise_scan.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "ble_device/ble_device.hpp"
#include "car_access/car_access_device.hpp"
#include "car_access/resource.hpp"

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
  text += std::string(70, '-');
  print_line(text);
}

// A scan has no time limit of its own; it ends with a connection, the boards' closing or the
// client leaving.
constexpr Seconds kNoLimit{24.0 * 3600};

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

Task<HttpResponse> Advertise::post(const HttpRequest& request, Waiting& waiting) {
  const ordered_json body = body_object(request);
  const std::string port = required_text(body, "comPort");
  auto boards = DEVICES().find_all(port);
  // Every board is checked before the first one is told anything.
  for (auto& board : boards) board->peripheral();
  for (auto& board : boards) {
    auto& peripheral = board->peripheral();
    co_await waiting.blocking([&] { peripheral.start_advertising(0, 0, 0); });
  }
  co_return answer(body);
}

Task<HttpResponse> Scan::post(const HttpRequest& request, Waiting& waiting) {
  const ordered_json body = body_object(request);
  const std::string port = required_text(body, "comPort");
  auto boards = DEVICES().find_all(port);
  if (boards.empty()) co_return answer(ordered_json::array());
  for (auto& board : boards) board->central();

  std::optional<ordered_json> connection;
  bool closed = false;
  try {
    for (auto& board : boards) {
      auto& central = board->central();
      auto& events = board->all_event_list();
      co_await waiting.blocking([&] { central.start_scan(0, 0, 0); });
      connection.reset();
      bool connected = false;
      while (!connected) {
        co_await waiting.until({&board->wakes()}, kNoLimit, [&] {
          return board->closing() || events.is_event_in_list(kAdvReport) || events.is_event_in_list(kLinkEstablished);
        });
        if (board->closing()) break;
        if (auto report = events.get_event_from_list(kAdvReport); report && !report->empty()) {
          const auto data = report->find("data");
          if (data != report->end() && search_peer_name(*data, kPeerName)) {
            co_await waiting.blocking([&] { central.stop_scan(); });
            connected = true;
            const int64_t address_type = report->value("address_type", ordered_json(0)).get<int64_t>();
            const ordered_json address = report->value("address", ordered_json::array());
            print_line("Create a connection with " + decimal_list(address) + " as a central");
            co_await waiting.blocking([&] { central.connect(address_type, address, 1, 0); });
            connection = co_await waiting.event(*board, kLinkEstablished, std::chrono::seconds(30));
          }
        }
        if (events.is_event_in_list(kLinkEstablished)) {
          print_line("Connection created as a peripheral");
          co_await waiting.blocking([&] { central.stop_scan(); });
          connected = true;
          connection = events.get_event_from_list(kLinkEstablished);
        }
      }
      if (board->closing()) {
        closed = true;
        break;
      }
      if (connection) print_connection(*connection);
    }
  } catch (const ble_device::BleDeviceClosedException&) {
    closed = true;
  }
  // Boards closed under the scan end it as if nothing had connected.
  if (closed) co_return answer(nullptr);
  co_return answer(connection ? *connection : ordered_json(nullptr));
}

}  // namespace car_access

#include "bench/rtls/flood_report.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include "ble_device/wire/cm_wire.hpp"
#include "ble_device/wire/connection_wire.hpp"
#include "tools/boardsim/flood.hpp"

namespace korvane::bench {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The number after `"key": ` in the text, or absent.
std::optional<long> number_after(std::string_view text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == ':')) ++at;
  long value = 0;
  bool any = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, any = true) value = value * 10 + (text[at] - '0');
  if (!any) return std::nullopt;
  return value;
}

// The event's bytes as the board built them: the event type, then the "data" string's bytes.
bool event_bytes(std::string_view text, uint16_t event_type, std::vector<uint8_t>& out) {
  constexpr std::string_view kData = "\"data\": \"";
  size_t at = text.find(kData);
  if (at == std::string_view::npos) return false;
  at += kData.size();
  out.clear();
  out.push_back(uint8_t(event_type & 0xFF));
  out.push_back(uint8_t(event_type >> 8));
  while (at + 1 < text.size() && text[at] != '"') {
    const int hi = hex_digit(text[at]), lo = hex_digit(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(uint8_t(hi << 4 | lo));
    at += 2;
    if (at < text.size() && text[at] == ':') ++at;
  }
  return true;
}

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

}  // namespace

uint16_t flood_event_type(boardsim::FloodKind kind) {
  return kind == boardsim::FloodKind::CmReport ? static_cast<uint16_t>(ble_device::wire::CmEventType::NWP_CM_REPORT)
                                               : static_cast<uint16_t>(ble_device::wire::ConnectionEventType::NWP_CONN_NOTI_CONN_EVENT);
}

std::optional<FloodStamp> read_flood_report(std::string_view text, boardsim::FloodKind kind, std::vector<uint8_t>& bytes) {
  const uint16_t type = flood_event_type(kind);
  const size_t size = boardsim::floodLayout(kind).fixed_size();
  const auto event_type = number_after(text, "\"event_type\"");
  if (!event_type || *event_type != type || !event_bytes(text, type, bytes) || bytes.size() < size) return std::nullopt;
  // seq and send_time_us are the layout's last two fields.
  return FloodStamp{u32_at(bytes, size - 8), u32_at(bytes, size - 4)};
}

std::string check_flood_report(std::string_view text, boardsim::FloodKind kind, const std::vector<uint8_t>& bytes,
                               const FloodStamp& stamp) {
  const auto decoded = boardsim::floodLayout(kind).decode(bytes);
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!decoded.ok() || decoded.record.value("seq", uint32_t(~stamp.seq)) != stamp.seq ||
      decoded.record.value("send_time_us", uint32_t(~stamp.send_time_us)) != stamp.send_time_us)
    return "the report's bytes do not decode to the same seq and send_time_us";
  if (parsed.is_discarded() || parsed["message"]["payload"]["event_type"] != flood_event_type(kind))
    return "the report text is not the JSON it was read as: " + std::string(text);
  return {};
}

uint32_t monotonic_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u);
}

}  // namespace korvane::bench

#include "tools/korvane_tesk/capture_lines.hpp"

#include <ctime>

#include <fmt/format.h>

#include "ble_device/wire/nwp_catalog.hpp"
#include "common/json_text.hpp"
#include "platform/local_time.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "tesk/capture.hpp"

namespace korvane_tesk {
namespace {

using tesk::ordered_json;
namespace pcapng = tesk::pcapng;
namespace wire = ble_device::wire;

const tesk::SubsystemDefinition* definition_of(uint8_t subsystem) {
  if (subsystem == rtls::kRtlsSubsystem) return &rtls::rtlsDefinition();
  if (subsystem == rtls::kUtilSubsystem) return &rtls::utilDefinition();
  return nullptr;
}

std::string_view direction_name(pcapng::Direction d) {
  switch (d) {
    case pcapng::Direction::inbound: return "received";
    case pcapng::Direction::outbound: return "sent";
    default: return "unknown";
  }
}

// A layout's record as the registry gives records (hidden members left out), or why it did not decode.
void add_record(ordered_json& out, const tesk::Layout& layout, std::span<const uint8_t> bytes) {
  std::string text, why;
  if (layout.render_json(bytes, text, why, true) == tesk::DecodeStatus::Ok) out["record"] = ordered_json::parse(text);
  else out["malformed"] = why;
}

}  // namespace

std::string utc_text(uint64_t time_us) {
  const std::time_t seconds = static_cast<std::time_t>(time_us / 1000000);
  const std::tm t = korvane::platform::utc_time(seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec, time_us % 1000000);
}

ordered_json nwp_layer(const tesk::TESKMessage& m) {
  if (m.subsystem != rtls::kRtlsSubsystem || m.command != static_cast<uint8_t>(rtls::Command::NWP)) return nullptr;
  ordered_json out = ordered_json::object();
  const std::span<const uint8_t> data(m.data);
  if (m.originator == tesk::LorimOriginator::Ap) {
    // appSpecifier, cmd, len, then len bytes of the command's own payload.
    if (data.size() < 4 || size_t(data[2] | (data[3] << 8)) > data.size() - 4) return nullptr;
    const auto command = data.subspan(4, size_t(data[2] | (data[3] << 8)));
    const auto found = wire::find_nwp_command(data[0], data[1], command);
    out["feature"] = found.feature ? ordered_json(std::string(found.feature->name)) : ordered_json(nullptr);
    out["command"] = found.message ? ordered_json(std::string(found.message->name)) : ordered_json(data[1]);
    if (found.layout) add_record(out, *found.layout, command);
    return out;
  }
  if (data.size() < 2) return nullptr;
  const auto found = wire::find_nwp_event(data);
  out["feature"] = found.feature ? ordered_json(std::string(found.feature->name)) : ordered_json(nullptr);
  out["event"] = found.message ? ordered_json(std::string(found.message->name)) : ordered_json(data[0] | (data[1] << 8));
  if (found.layout) add_record(out, *found.layout, data);
  return out;
}

std::string capture_line(const tesk::TESKParser& parser, const pcapng::Capture& capture, size_t index) {
  const pcapng::Packet& p = capture.packets[index];
  ordered_json line = ordered_json::object();
  line["packet"] = index + 1;
  line["time"] = utc_text(p.time_us);
  line["time_us"] = p.time_us;
  line["interface"] = p.interface < capture.interfaces.size() ? capture.interfaces[p.interface].name : std::string();
  line["direction"] = std::string(direction_name(p.direction()));
  const auto kind = tesk::classify_packet(parser, p.data, p.flags);
  line["status"] = std::string(pcapng::packet_kind_name(kind));
  line["bytes"] = tesk::nice_bytes(p.data);
  if (kind == tesk::PacketKind::frame) {
    const auto from = p.direction() == pcapng::Direction::outbound ? tesk::LorimOriginator::Ap : tesk::LorimOriginator::Nwp;
    tesk::TESKMessage m = tesk::TESKMessage::from_frame(parser.parse(p.data), from);
    if (const auto* def = definition_of(m.subsystem)) m.payload = def->parse_from(m, from);
    line["message"] = m.to_map();
    if (auto nwp = nwp_layer(m); !nwp.is_null()) line["nwp"] = std::move(nwp);
  }
  return korvane::json_text(line);
}

}  // namespace korvane_tesk

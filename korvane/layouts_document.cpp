#include "korvane/layouts_document.hpp"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ble_device/wire/app_specifier.hpp"
#include "ble_device/wire/ca_server_wire.hpp"
#include "ble_device/wire/central_wire.hpp"
#include "ble_device/wire/cm_wire.hpp"
#include "ble_device/wire/common_wire.hpp"
#include "ble_device/wire/connection_wire.hpp"
#include "ble_device/wire/cs_wire.hpp"
#include "ble_device/wire/gatt_wire.hpp"
#include "ble_device/wire/handover_wire.hpp"
#include "ble_device/wire/l2cap_wire.hpp"
#include "ble_device/wire/pairing_wire.hpp"
#include "ble_device/wire/rreq_wire.hpp"
#include "korvane/korvane_restapi.hpp"

namespace korvane {
namespace {

namespace wire = ble_device::wire;
using tesk::FieldKind;

// The event types whose records the features decode with a layout, as their message parsers do.
// The read-bond event's layout depends on the board's setting, so it stays raw here; it and the
// local OOB data are key material and marked secret instead.
std::vector<std::pair<int64_t, const tesk::Layout*>> event_layouts() {
  return {
      {3, nullptr},
      {4, &wire::scanDisabledLayout()},
      {5, &wire::advReportLayout()},
      {6, &wire::linkEstablishedLayout()},
      {7, &wire::linkTerminatedLayout()},
      {10, &wire::connEventReportLayout()},
      {11, &wire::handoverSnDataLayout()},
      {13, &wire::pairingStateLayout()},
      {14, &wire::pairingStateLayout()},
      {15, &wire::pairingStateLayout()},
      {16, &wire::handoverCnStatusLayout()},
      {17, &wire::cmServingDataLayout()},
      {18, &wire::cmReportLayout()},
      {19, &wire::cmStartLayout()},
      {20, &wire::cmStopLayout()},
      {21, &wire::cmConnUpdateLayout()},
      {32, &wire::commonDeviceAddressLayout()},
      {33, &wire::commonCommandStatusLayout()},
      {34, &wire::commonHciCompleteLayout()},
      {35, &wire::commonHciLeLayout()},
      {48, &wire::l2capDataReceivedLayout()},
      {49, &wire::l2capChannelEstablishedLayout()},
      {50, &wire::l2capChannelTerminatedLayout()},
      {51, &wire::l2capOutOfCreditLayout()},
      {64, wire::csEventLayout(64)},
      {65, wire::csEventLayout(65)},
      {66, wire::csEventLayout(66)},
      {67, wire::csEventLayout(67)},
      {68, wire::csEventLayout(68)},
      {69, wire::csEventLayout(69)},
      {70, wire::csEventLayout(70)},
      {96, wire::csEventLayout(96)},
      {97, wire::csEventLayout(97)},
      {128, &wire::cccUpdateLayout()},
      {129, &wire::indicationCnfLayout()},
      {130, &wire::longWriteDoneLayout()},
      {144, &wire::maxNumCharCfgLayout()},
      {160, &wire::rreqDataReadyLayout()},
      {161, &wire::rreqStatusLayout()},
  };
}

bool is_secret(int64_t type) { return type == 145 || type == 147; }

// How a field reads to a person: units and scales the wire does not carry, value names for
// numbers that are members of a value set, and which byte sequences are addresses.
struct Hint {
  const char* unit = nullptr;
  double scale = 0;
  const tesk::EnumTable* names = nullptr;
  const char* display = nullptr;
};

const std::map<std::string_view, Hint>& hints() {
  static const std::map<std::string_view, Hint> h{
      {"connection_interval", {"ms", 1.25}},
      {"connection_timeout", {"ms", 10}},
      {"connection_latency", {"events"}},
      {"rssi", {"dBm"}},
      {"last_rssi", {"dBm"}},
      {"packet_len", {"bytes"}},
      {"distance", {"m", 0.01}},
      {"quality", {"%"}},
      {"confidence", {"%"}},
      {"connection_role", {nullptr, 0, &wire::connectionRoleTypeTable()}},
      {"conn_role", {nullptr, 0, &wire::cmrConnectionRoleTypesTable()}},
      {"address_type", {nullptr, 0, &wire::addressTypeTable()}},
      {"address_mode", {nullptr, 0, &wire::addressModeTable()}},
      {"dev_address", {nullptr, 0, nullptr, "address"}},
      {"address", {nullptr, 0, nullptr, "address"}},
      {"bd_address", {nullptr, 0, nullptr, "address"}},
      {"access_addr", {nullptr, 0, nullptr, "hex"}},
      {"crc_init", {nullptr, 0, nullptr, "hex"}},
  };
  return h;
}

const char* kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::UInt: return "uint";
    case FieldKind::SInt: return "sint";
    case FieldKind::Enum: return "enum";
    case FieldKind::Flags: return "flags";
    case FieldKind::FixedBytes: return "bytes";
    case FieldKind::FixedUInts: return "uints";
    case FieldKind::CountedBytes: return "counted_bytes";
    case FieldKind::CountedHex: return "counted_hex";
    case FieldKind::Address: return "address";
    case FieldKind::RestHex: return "rest_hex";
    case FieldKind::RestBytes: return "rest_bytes";
    case FieldKind::RestRecords: return "rest_records";
    case FieldKind::CountedRecords: return "counted_records";
    case FieldKind::FixedRecords: return "fixed_records";
    case FieldKind::Record: return "record";
    case FieldKind::CString: return "cstring";
  }
  return "unknown";
}

ordered_json names_of(const tesk::EnumTable& table) {
  ordered_json names = ordered_json::object();
  for (const auto& m : table.members()) {
    const std::string key = std::to_string(m.value);
    if (!names.contains(key)) names[key] = std::string(m.name);  // the first name of a value, as decoding gives it
  }
  return names;
}

ordered_json fields_of(const tesk::Layout& layout);

ordered_json field_of(const tesk::Field& f) {
  ordered_json out = ordered_json::object();
  out["name"] = f.name;
  out["kind"] = kind_name(f.kind);
  switch (f.kind) {
    case FieldKind::UInt:
    case FieldKind::SInt:
    case FieldKind::Enum:
    case FieldKind::Flags: out["width"] = f.width; break;
    case FieldKind::FixedUInts:
      out["width"] = f.width;
      out["count"] = f.count;
      break;
    case FieldKind::FixedBytes:
    case FieldKind::FixedRecords: out["count"] = f.count; break;
    case FieldKind::CountedBytes:
    case FieldKind::CountedHex:
    case FieldKind::CountedRecords: out["count_field"] = f.count_field; break;
    default: break;
  }
  if (f.table) out["names"] = names_of(*f.table);
  if (f.sub) out["fields"] = fields_of(*f.sub);
  if (const auto h = hints().find(f.name); h != hints().end()) {
    if (h->second.unit) out["unit"] = h->second.unit;
    if (h->second.scale != 0) out["scale"] = h->second.scale;
    if (h->second.names && !f.table) out["names"] = names_of(*h->second.names);
    if (h->second.display) out["display"] = h->second.display;
  }
  return out;
}

ordered_json fields_of(const tesk::Layout& layout) {
  ordered_json out = ordered_json::array();
  for (const auto& f : layout.fields()) out.push_back(field_of(f));
  return out;
}

ordered_json build() {
  std::map<int64_t, const tesk::Layout*> layouts;
  for (const auto& [type, layout] : event_layouts()) layouts[type] = layout;
  // Named as /korvane/api/events-list names them, so both documents agree on every number.
  std::map<int64_t, std::string> names;
  const ordered_json list_of_names = events_list();
  for (const auto& [code, name] : list_of_names.items()) names[std::stoll(code)] = name.get<std::string>();
  ordered_json list = ordered_json::array();
  for (const auto& [type, name] : names) {
    ordered_json e = ordered_json::object();
    e["event_type"] = type;
    e["name"] = name;
    const auto it = layouts.find(type);
    e["fields"] = it != layouts.end() && it->second ? fields_of(*it->second) : ordered_json(nullptr);
    e["secret"] = is_secret(type);
    list.push_back(std::move(e));
  }
  return ordered_json{{"events", std::move(list)}};
}

}  // namespace

const ordered_json& layouts_document() {
  static const ordered_json document = build();
  return document;
}

}  // namespace korvane

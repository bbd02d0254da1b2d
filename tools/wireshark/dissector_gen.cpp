// korvane_dissector_gen: writes the Wireshark dissector of TESK captures (Lua) from the layout
// tables the C++ codec decodes with: the RTLS and UTIL definitions and every NWP feature's
// commands and events. Run by the build, so a layout added to the codec appears in Wireshark.
//
//   korvane_dissector_gen TEMPLATE OUTPUT
//
// TEMPLATE is the dissector's own Lua (tools/wireshark/tesk_dissector.lua); its line "--@TABLES@"
// is replaced by the tables.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ble_device/wire/nwp_catalog.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "startup/korvane_config.hpp"

namespace {

using tesk::FieldKind;
using tesk::Layout;

std::string lua_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20 || c == 0x7F) out += "\\" + std::to_string(c);
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string_view kind_code(FieldKind k) {
  switch (k) {
    case FieldKind::UInt: return "u";
    case FieldKind::SInt: return "s";
    case FieldKind::Enum: return "e";
    case FieldKind::Flags: return "f";
    case FieldKind::FixedBytes: return "fb";
    case FieldKind::FixedUInts: return "fu";
    case FieldKind::CountedBytes: return "cb";
    case FieldKind::CountedHex: return "ch";
    case FieldKind::Address: return "a";
    case FieldKind::RestHex: return "rh";
    case FieldKind::RestBytes: return "rb";
    case FieldKind::RestRecords: return "rr";
    case FieldKind::CountedRecords: return "cr";
    case FieldKind::FixedRecords: return "fr";
    case FieldKind::Record: return "r";
    case FieldKind::CString: return "z";
  }
  return "u";
}

// Numbers every enumeration and layout once, in the order first met.
class Tables {
 public:
  int enumeration(const tesk::EnumTable* t) {
    auto [it, added] = enum_ids_.try_emplace(t, static_cast<int>(enums_.size()) + 1);
    if (added) enums_.push_back(t);
    return it->second;
  }

  int layout(const Layout* l) {
    if (auto it = layout_ids_.find(l); it != layout_ids_.end()) return it->second;
    // Sub-layouts first, so that a layout's text only names layouts already written.
    for (const auto& f : l->fields())
      if (f.sub) layout(f.sub.get());
    for (const auto& f : l->fields())
      if (f.table) enumeration(f.table);
    const int id = static_cast<int>(layouts_.size()) + 1;
    layout_ids_[l] = id;
    layouts_.push_back(l);
    return id;
  }

  void write(std::ostream& out) {
    out << "local ENUMS = {\n";
    for (size_t i = 0; i < enums_.size(); ++i) {
      const auto* t = enums_[i];
      out << "  [" << i + 1 << "] = { name = " << lua_string(t->name()) << ", members = {";
      for (const auto& m : t->members()) out << " {" << lua_string(m.name) << ", " << m.value << "},";
      out << " } },\n";
    }
    out << "}\n\nlocal LAYOUTS = {\n";
    for (size_t i = 0; i < layouts_.size(); ++i) {
      out << "  [" << i + 1 << "] = { fixed = " << layouts_[i]->fixed_size() << ", fields = {\n";
      for (const auto& f : layouts_[i]->fields()) {
        out << "    { n = " << lua_string(f.name) << ", k = \"" << kind_code(f.kind) << "\", w = " << int(f.width);
        if (f.table) out << ", e = " << enum_ids_.at(f.table);
        if (f.count) out << ", c = " << f.count;
        if (!f.count_field.empty()) out << ", ci = " << f.count_index + 1;
        if (f.sub) out << ", s = " << layout_ids_.at(f.sub.get());
        out << " },\n";
      }
      out << "  } },\n";
    }
    out << "}\n";
  }

 private:
  std::map<const tesk::EnumTable*, int> enum_ids_;
  std::vector<const tesk::EnumTable*> enums_;
  std::map<const Layout*, int> layout_ids_;
  std::vector<const Layout*> layouts_;
};

std::string message_text(Tables& t, const ble_device::wire::NwpMessage& m, std::string_view feature) {
  std::ostringstream out;
  out << "{ name = " << lua_string(m.name) << ", feature = " << lua_string(feature);
  if (m.sized) {
    out << ", sized = { base = " << m.sized(0).fixed_size() << ", step = " << m.step << ", layouts = {";
    for (size_t n = 0; n <= ble_device::wire::kMaxSizedCount; ++n) out << " [" << n << "] = " << t.layout(&m.sized(n)) << ",";
    out << " } }";
  } else if (m.layout) {
    out << ", layout = " << t.layout(m.layout);
  }
  out << " }";
  return out.str();
}

std::string generate_tables() {
  Tables t;
  std::ostringstream body;
  body << "local DEFINITIONS = {\n";
  for (const auto* def : {&rtls::rtlsDefinition(), &rtls::utilDefinition()}) {
    body << "  [" << int(def->type()) << "] = { name = " << lua_string(def->name())
         << ", commands = " << t.enumeration(&def->commands()) << ",\n";
    // Read by signature as the registry reads: a later definition of the same signature wins.
    for (auto from : {tesk::LorimOriginator::Nwp, tesk::LorimOriginator::Ap}) {
      body << (from == tesk::LorimOriginator::Nwp ? "    received = {\n" : "    sent = {\n");
      std::map<uint32_t, const tesk::LorimRequest*> by_signature;
      for (const auto& r : def->responses())
        if (r.originator == from) by_signature[uint32_t(r.type) * 256 + r.command] = def->definition_for(r.header(), from);
      for (const auto& [key, r] : by_signature) {
        body << "      [" << key << "] = { name = " << lua_string(r->name);
        if (r->layout) body << ", layout = " << t.layout(&*r->layout);
        body << " },\n";
      }
      body << "    },\n";
    }
    body << "  },\n";
  }
  body << "}\n\nlocal NWP_FEATURES = {\n";
  for (const auto& f : ble_device::wire::nwp_catalog()) {
    body << "  [" << int(f.app) << "] = { name = " << lua_string(f.name) << ", commands = {\n";
    for (const auto& m : f.command_messages) body << "    [" << m.code << "] = " << message_text(t, m, f.name) << ",\n";
    body << "  } },\n";
  }
  body << "}\n\nlocal NWP_EVENTS = {\n";
  // The event type's reading as find_nwp_event gives it: the first feature with a layout for it,
  // else the first that names it.
  std::map<uint16_t, std::string> events;
  for (const auto& f : ble_device::wire::nwp_catalog())
    for (const auto& m : f.event_messages) {
      const tesk::Bytes payload{static_cast<uint8_t>(m.code), static_cast<uint8_t>(m.code >> 8)};
      const auto found = ble_device::wire::find_nwp_event(payload);
      if (found.message == &m) events[m.code] = message_text(t, m, f.name);
    }
  for (const auto& [code, text] : events) body << "  [" << code << "] = " << text << ",\n";
  body << "}\n";

  std::ostringstream out;
  out << "local VERSION = " << lua_string(korvane::APP_VERSION) << "\n";
  out << "local MAX_PKT_LEN = " << tesk::TESKParser::kDefaultMaxPktLen << "\n";
  out << "local FRAME_TYPES = {";
  for (const auto& m : tesk::teskTypesTable().members()) out << " [" << m.value << "] = " << lua_string(m.name) << ",";
  out << " }\n\n";
  t.write(out);
  out << "\n" << body.str();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: korvane_dissector_gen TEMPLATE OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "korvane_dissector_gen: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream text;
  for (std::string line; std::getline(in, line);) {
    if (line == "--@TABLES@") text << generate_tables();
    else text << line << "\n";
  }
  const std::string temporary = std::string(argv[2]) + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text.str();
    if (!out) {
      std::cerr << "korvane_dissector_gen: cannot write " << temporary << "\n";
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), argv[2]) != 0) {
    std::cerr << "korvane_dissector_gen: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}

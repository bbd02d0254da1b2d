/*
 * Turns preset names or scenario JSON into a list of BoardConfig values and throws ConfigError on
 * bad input. Both routes go through preset_board(), which fills in the defaults that depend on a
 * board's position in the run. For a scenario, parse_board() then lays the entry's keys over those
 * defaults, reading them through an EntryReader that checks types and ranges and remembers which
 * keys were asked for. Each list is checked for repeated names at the end of its route: the preset
 * route renames them, the scenario route refuses them.
 */
#include "tools/boardsim/board_config.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ble_device/wire/app_specifier.hpp"
#include "rtls/rtls_subsystem.hpp"

namespace boardsim {
namespace {

using nlohmann::json;

struct Preset {
  // Serves as the lookup key and also as the board's default name.
  const char* name;
  std::vector<const char*> flags;
  const char* adv_name;
};

// The capability sets of the presets; README.md lists them.
const std::vector<Preset>& presets() {
  // Built on the first call and kept, so the references handed out stay valid; the order here is
  // the order of preset_names().
  static const std::vector<Preset> p = {
      {"key",
       {"RTLS_CAP_PERIPHERAL", "RTLS_CAP_CONNECTION", "RTLS_CAP_GATT", "RTLS_CAP_PAIRING", "RTLS_CAP_CS",
        "RTLS_CAP_CA_SERVER", "RTLS_CAP_L2CAPCOC"},
       "Key Node"},
      {"car",
       {"RTLS_CAP_CENTRAL", "RTLS_CAP_CONNECTION", "RTLS_CAP_GATT", "RTLS_CAP_CS", "RTLS_CAP_HANDOVER", "CM",
        "RTLS_CAP_RREQ", "RTLS_CAP_L2CAPCOC"},
       "Car Node"},
      {"candidate", {"RTLS_CAP_CENTRAL", "RTLS_CAP_PERIPHERAL", "RTLS_CAP_CONNECTION", "RTLS_CAP_HANDOVER"},
       "Candidate Node"},
      {"monitor", {"CM", "RTLS_CONNECTION_MONITOR"}, "Monitor Node"},
      {"coordinator", {"RTLS_COORDINATOR", "RTLS_CAP_CENTRAL", "RTLS_CAP_CONNECTION"}, "Coordinator Node"},
      {"passive", {"RTLS_PASSIVE"}, "Passive Node"},
  };
  return p;
}

// Index 0 gives 66:55:44:33:22:11 and index 1 gives 66:55:44:33:22:12; the fifth byte goes up by
// one for every 240 boards.
std::string default_identifier(size_t index) { return fmt::format("66:55:44:33:{:02X}:{:02X}", 0x22 + index / 240, 0x11 + index % 240); }

// Text that parses but is not exactly six bytes long is refused as well.
bool valid_address_text(const std::string& text) {
  auto b = tesk::parse_nice_bytes(text);
  return b && b->size() == 6;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper() is undefined for negative values, which
  // a plain char may hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads a board entry's keys, each checked for its type; unknown keys are errors so that a typo
// does not silently leave the default in place.
class EntryReader {
 public:
  // Only a reference to the object is kept, so the JSON document must outlive the reader. A value
  // that is not an object fails here, before a key lookup is tried.
  EntryReader(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {
    if (!obj.is_object()) fail("is not an object");
  }

  // The message is the place followed by the complaint, as in "scenario board 0 is not an object".
  // It never returns, so callers may use a value right after the check that guards it.
  [[noreturn]] void fail(const std::string& what) const { throw ConfigError(where_ + " " + what); }

  // Notes the key as known even when the entry lacks it, because finish() reports whatever was
  // never asked for. The result points into the document and is null for an absent key.
  const json* get(const std::string& key) {
    seen_.insert(key);
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }
  // Leaves out untouched when the key is absent, which is how defaults survive. Both bounds are
  // inclusive and are checked on the double before the cast, so they must fit T. A fraction is cut
  // off for integer fields: 40.7 is stored as 40.
  template <typename T>
  void number(const std::string& key, T& out, double lo, double hi) {
    if (auto v = get(key)) {
      if (!v->is_number()) fail(fmt::format("key \"{}\" must be a number", key));
      double d = v->get<double>();
      if (d < lo || d > hi) fail(fmt::format("key \"{}\" must be within {}..{}", key, lo, hi));
      out = static_cast<T>(d);
    }
  }
  void boolean(const std::string& key, bool& out) {
    if (auto v = get(key)) {
      if (!v->is_boolean()) fail(fmt::format("key \"{}\" must be true or false", key));
      out = v->get<bool>();
    }
  }
  void text(const std::string& key, std::string& out) {
    if (auto v = get(key)) {
      if (!v->is_string()) fail(fmt::format("key \"{}\" must be text", key));
      out = v->get<std::string>();
    }
  }
  // Starts from the current value, so an absent key or identical text changes nothing and is not
  // validated. New text must be six bytes and is stored in upper case: 66:55:44:33:22:ab becomes
  // 66:55:44:33:22:AB.
  void address(const std::string& key, std::string& out) {
    std::string t = out;
    text(key, t);
    if (t != out) {
      if (!valid_address_text(t)) fail(fmt::format("key \"{}\" must be six hex bytes such as 66:55:44:33:22:11", key));
      out = upper(t);
    }
  }
  // Takes a member name or a plain number. A number only has to fit a byte and is not looked up in
  // the table; negative and fractional numbers end in the error branch, since the parser does not
  // store them as unsigned.
  void enum8(const std::string& key, uint8_t& out, const tesk::EnumTable& table) {
    if (auto v = get(key)) {
      if (v->is_string()) {
        auto m = table.value_of(v->get<std::string>());
        if (!m) fail(fmt::format("key \"{}\": {} is no member of {}", key, v->dump(), table.name()));
        out = static_cast<uint8_t>(*m);
      } else if (v->is_number_unsigned() && v->get<uint64_t>() <= 255) {
        out = static_cast<uint8_t>(v->get<uint64_t>());
      } else {
        fail(fmt::format("key \"{}\" must be a member name of {} or a number 0..255", key, table.name()));
      }
    }
  }
  // Must run after every supported key has been read, because a key not yet passed to get() counts
  // as unknown.
  void finish() const {
    for (auto it = obj_.begin(); it != obj_.end(); ++it)
      if (!seen_.count(it.key())) fail(fmt::format("has an unknown key \"{}\"", it.key()));
  }

 private:
  const json& obj_;
  std::string where_;
  std::set<std::string> seen_;
};

// The preset is read first because it replaces the whole config; the keys after it overwrite
// single fields. index is the entry's place in the list, counted from 0, and appears in error
// messages.
BoardConfig parse_board(const json& entry, size_t index) {
  EntryReader r(entry, fmt::format("scenario board {}", index));
  std::string preset;
  r.text("preset", preset);
  BoardConfig b;
  if (!preset.empty()) {
    try {
      b = preset_board(preset, index);
    } catch (const ConfigError& e) {
      // Rethrows with the board's place in front, so the user sees which entry names the unknown
      // preset.
      r.fail(e.what());
    }
  } else {
    // Borrows the identifier, address and serial number that preset_board() derives from index,
    // then takes back what belongs to the preset itself.
    b = preset_board("passive", index);
    b.preset.clear();
    b.capabilities = 0;
    b.adv_name = "Sim Node";
  }
  r.text("name", b.name);
  // An entry whose name is given as empty text becomes board1 at index 0, board2 at index 1.
  if (b.name.empty()) b.name = fmt::format("board{}", index + 1);
  if (auto caps = r.get("capabilities")) {
    if (!caps->is_array()) r.fail("key \"capabilities\" must be an array of capability flag names");
    // The list replaces the preset's flags instead of adding to them, so an empty array leaves the
    // board with no capabilities.
    b.capabilities = 0;
    for (const auto& c : *caps) {
      if (!c.is_string()) r.fail("key \"capabilities\" must be an array of capability flag names");
      // Zero is the "unknown name" result of capability_value_of().
      uint32_t v = capability_value_of(c.get<std::string>());
      if (!v) r.fail(fmt::format("key \"capabilities\": {} is no capability flag name", c.dump()));
      b.capabilities |= v;
    }
  }
  r.enum8("device_family", b.device_family, rtls::deviceFamily());
  r.number("revision", b.revision, 0, 65535);
  // The old value is kept to tell whether the entry changed the identifier. If it did, the
  // identity address follows it; this has to happen before id_address is read, so that an explicit
  // id_address still wins.
  const std::string old_identifier = b.identifier;
  r.address("identifier", b.identifier);
  if (b.identifier != old_identifier) b.id_address = b.identifier;
  r.enum8("address_mode", b.address_mode, ble_device::wire::addressModeTable());
  r.address("id_address", b.id_address);
  r.address("rp_address", b.rp_address);
  r.text("adv_name", b.adv_name);
  r.text("serial_number", b.serial_number);
  r.number("distance", b.distance, 0, 1e6);
  // 23 is ATT's default and smallest MTU on LE. The upper bounds here and for the heap sizes are
  // the largest values their fields can hold.
  r.number("max_mtu", b.max_mtu, 23, 65535);
  r.number("total_heap", b.total_heap, 0, 4294967295.0);
  r.number("free_heap", b.free_heap, 0, 4294967295.0);
  // A nested object gets its own reader, so a mistyped key inside it is reported with "timing" in
  // the place.
  if (auto t = r.get("timing")) {
    EntryReader tr(*t, fmt::format("scenario board {} timing", index));
    tr.number("identify_delay_ms", b.timing.identify_delay_ms, 0, 600000);
    tr.number("boot_ms", b.timing.boot_ms, 0, 600000);
    // In units of 1.25 ms, so 6..3200 means 7.5 ms to 4 s.
    tr.number("conn_interval", b.timing.conn_interval, 6, 3200);
    tr.number("adv_interval_ms", b.timing.adv_interval_ms, 20, 10240);
    tr.number("scan_report_interval_ms", b.timing.scan_report_interval_ms, 10, 10000);
    tr.finish();
  }
  if (auto f = r.get("faults")) {
    EntryReader fr(*f, fmt::format("scenario board {} faults", index));
    fr.boolean("noise", b.faults.noise);
    fr.boolean("split", b.faults.split);
    fr.number("bad_checksum", b.faults.bad_checksum, 0, 1e9);
    fr.boolean("silent", b.faults.silent);
    fr.boolean("mute", b.faults.mute);
    fr.number("late_identify_ms", b.faults.late_identify_ms, 0, 600000);
    fr.boolean("early_events", b.faults.early_events);
    // The lower bound of 0 means a scenario cannot write the default -1; leaving the key out keeps
    // it.
    fr.number("unplug_after_ms", b.faults.unplug_after_ms, 0, 1e9);
    fr.number("hw_assert_after_ms", b.faults.hw_assert_after_ms, 0, 1e9);
    fr.finish();
  }
  // The key's presence alone turns the flood on: an empty object gives cm_report at 1000 events
  // per second with count 0.
  if (auto f = r.get("flood")) {
    EntryReader fr(*f, fmt::format("scenario board {} flood", index));
    FloodConfig fc;
    std::string kind = "cm_report";
    fr.text("kind", kind);
    auto k = flood_kind_of(kind);
    if (!k) fr.fail("key \"kind\" must be \"cm_report\" or \"conn_event\"");
    fc.kind = *k;
    fr.number("rate", fc.rate, 0.001, 1e7);
    fr.number("count", fc.count, 0, 1e15);
    fr.finish();
    b.flood = fc;
  }
  // Comes last, since only now has every board key been asked for.
  r.finish();
  return b;
}

}  // namespace

// Modes 2 and up use rp_address, while 0, 1 and 255 use id_address. The text has the most
// significant byte first, so 66:55:44:33:22:11 comes out as 11 22 33 44 55 66. Text that does not
// parse yields six zero bytes.
tesk::Bytes BoardConfig::own_address_wire() const {
  const std::string& text = address_mode >= 2 && address_mode != 255 ? rp_address : id_address;
  auto b = tesk::parse_nice_bytes(text).value_or(tesk::Bytes(6, 0));
  return tesk::reverse_bytes(b);
}

const std::vector<std::string>& preset_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& p : presets()) n.emplace_back(p.name);
    return n;
  }();
  return names;
}

// Returns 0 for an unknown name, which parse_board() turns into an error.
uint32_t capability_value_of(const std::string& flag_name) {
  auto v = rtls::capabilities().value_of(flag_name);
  return v ? static_cast<uint32_t>(*v) : 0;
}

std::optional<FloodKind> flood_kind_of(const std::string& name) {
  if (name == "cm_report") return FloodKind::CmReport;
  if (name == "conn_event") return FloodKind::ConnEvent;
  return std::nullopt;
}

// Copies the preset's table row into a fresh config; fields the row does not cover keep the
// defaults of BoardConfig.
BoardConfig preset_board(const std::string& preset, size_t index) {
  for (const auto& p : presets()) {
    if (preset != p.name) continue;
    BoardConfig b;
    b.name = p.name;
    b.preset = p.name;
    for (const char* f : p.flags) b.capabilities |= capability_value_of(f);
    b.identifier = default_identifier(index);
    b.id_address = b.identifier;
    b.adv_name = p.adv_name;
    // Counts from 1: index 0 gives SIM00000001.
    b.serial_number = fmt::format("SIM{:08d}", index + 1);
    return b;
  }
  std::string known;
  for (const auto& n : preset_names()) known += (known.empty() ? "" : ", ") + n;
  throw ConfigError(fmt::format("unknown preset \"{}\" (known: {})", preset, known));
}

std::vector<BoardConfig> boards_from_presets(const std::string& list) {
  std::vector<BoardConfig> out;
  std::stringstream in(list);
  std::string item;
  // An empty item between commas, as in "key,,car", is an error, but getline() yields no item
  // after a final comma, so "key," is one board.
  while (std::getline(in, item, ',')) {
    if (item.empty()) throw ConfigError("empty preset name in \"" + list + "\"");
    out.push_back(preset_board(item, out.size()));
  }
  if (out.empty()) throw ConfigError("no boards given");
  // Two boards of one preset need different names for their control sockets.
  std::set<std::string> names;
  for (auto& b : out) {
    std::string base = b.name;
    // Tries numbered names until one is free: "key,key,key" gives key, key2 and key3.
    for (int n = 2; !names.insert(b.name).second; ++n) b.name = fmt::format("{}{}", base, n);
  }
  return out;
}

// Accepts either a bare array of entries or an object whose only key is "boards". Parsing runs
// without exceptions, so bad JSON shows up as a discarded value.
std::vector<BoardConfig> boards_from_scenario_text(const std::string& text) {
  const auto doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) throw ConfigError("scenario is not valid JSON");
  // Points into doc, which therefore has to live until the loop below is done.
  const json* boards = &doc;
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (it.key() != "boards") throw ConfigError(fmt::format("scenario has an unknown key \"{}\"", it.key()));
    auto it = doc.find("boards");
    if (it == doc.end()) throw ConfigError("scenario has no \"boards\" array");
    boards = &*it;
  }
  if (!boards->is_array() || boards->empty()) throw ConfigError("scenario \"boards\" must be a non-empty array");
  std::vector<BoardConfig> out;
  std::set<std::string> names, serials;
  for (const auto& e : *boards) {
    out.push_back(parse_board(e, out.size()));
    if (!names.insert(out.back().name).second) throw ConfigError("scenario names board \"" + out.back().name + "\" twice");
    // Default serial numbers take part too: a first board given SIM00000002 clashes with a second
    // board that keeps its default.
    if (!serials.insert(out.back().serial_number).second)
      throw ConfigError("scenario gives serial number \"" + out.back().serial_number + "\" twice");
  }
  return out;
}

// Puts the file name in front of any error from the text parser. An empty file ends as the "not
// valid JSON" error.
std::vector<BoardConfig> boards_from_scenario(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw ConfigError("cannot read scenario file " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  try {
    return boards_from_scenario_text(text.str());
  } catch (const ConfigError& e) {
    throw ConfigError(file.string() + ": " + e.what());
  }
}

}  // namespace boardsim

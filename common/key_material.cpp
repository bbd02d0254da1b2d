#include "common/key_material.hpp"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <vector>

namespace korvane {
namespace {

// The rule as installed, with what the quick look at a JSON text searches for.
struct Installed {
  KeyRule rule;
  std::string subsystem_number;
  std::string command_number;
  std::vector<std::string> event_types;  // each prefix as the one 16-bit number of an event layout
};

std::mutex install_mutex;
std::list<Installed> installs;  // every rule ever installed stays, so a reader's pointer never dangles
std::atomic<const Installed*> current{nullptr};

// Where a payload's bytes lie in its decoded record: the fields that hold its first bytes.
// "event_type" is the event layout's 16-bit type; "appSpecifier", "cmd" and "len" are the
// request layout's; "data" holds what follows either; "raw_payload" is a payload no layout decoded.
struct LeadingField {
  std::string_view name;
  size_t end;  // the payload byte just after it
};
constexpr LeadingField kLeadingFields[] = {{"event_type", 2}, {"appSpecifier", 1}, {"cmd", 2}, {"len", 4}};
constexpr std::string_view kData = "data";
constexpr std::string_view kRawPayload = "raw_payload";

const ordered_json* member(const ordered_json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A JSON number as a whole number up to `max`, so that 3 and 3.0 are the same value.
std::optional<uint32_t> whole(const ordered_json* v, uint32_t max) {
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u <= max) return static_cast<uint32_t>(u);
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    const auto i = v->get<int64_t>();
    if (i >= 0 && i <= max) return static_cast<uint32_t>(i);
    return std::nullopt;
  }
  const double d = v->get<double>();
  if (d >= 0 && d <= max && d == static_cast<double>(static_cast<uint32_t>(d))) return static_cast<uint32_t>(d);
  return std::nullopt;
}

bool names(const ordered_json* v, std::string_view name, uint8_t number) {
  if (!v) return false;
  if (v->is_string()) return v->get_ref<const std::string&>() == name;
  return whole(v, 255) == number;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "AA:BB" text, one or two digits a byte, each byte a value or -1 for "**" (one masked before);
// absent when malformed.
std::optional<std::vector<int>> hex_bytes(const std::string& text) {
  std::vector<int> bytes;
  if (text.empty()) return bytes;
  size_t i = 0;
  for (;;) {
    size_t end = text.find(':', i);
    if (end == std::string::npos) end = text.size();
    const std::string_view token(text.data() + i, end - i);
    if (token == kMaskedByte) {
      bytes.push_back(-1);
    } else {
      if (token.empty() || token.size() > 2) return std::nullopt;
      int v = 0;
      for (char c : token) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + d;
      }
      bytes.push_back(v);
    }
    if (end == text.size()) return bytes;
    i = end + 1;
    if (i == text.size()) return std::nullopt;  // a trailing ':'
  }
}

// The bytes a JSON value stands for: hex text, or an array of byte values.
std::optional<std::vector<int>> bytes_of(const ordered_json& v) {
  if (v.is_string()) return hex_bytes(v.get_ref<const std::string&>());
  if (!v.is_array()) return std::nullopt;
  std::vector<int> bytes;
  for (const auto& e : v) {
    auto b = whole(&e, 255);
    if (!b) return std::nullopt;
    bytes.push_back(static_cast<int>(*b));
  }
  return bytes;
}

// A value that stands for payload bytes with those from `keep` on hidden; one that cannot be read
// as bytes is hidden whole.
ordered_json masked_bytes(const ordered_json& value, size_t keep) {
  auto bytes = bytes_of(value);
  if (!bytes) return kMaskedByte;
  if (keep >= bytes->size()) return value;  // nothing in it to hide
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes->size(); ++i) {
    if (i) out += ':';
    const int b = (*bytes)[i];
    if (i < keep && b >= 0) {
      out += kDigits[b >> 4];
      out += kDigits[b & 0xF];
    } else {
      out += kMaskedByte;
    }
  }
  return out;
}

std::optional<size_t> shown_by(const Installed& in, uint8_t first, uint8_t second) {
  for (const auto& p : in.rule.prefixes)
    if (p.first == first && p.second == second) return p.shown;
  return std::nullopt;
}

// How many payload bytes a record may show, from what its leading fields say of its first two
// bytes; the least when they say several things.
std::optional<size_t> shown_of_record(const Installed& in, const ordered_json& payload) {
  std::optional<size_t> shown;
  auto take = [&](std::optional<size_t> s) {
    if (s) shown = shown ? std::min(*shown, *s) : *s;
  };
  if (auto type = whole(member(payload, "event_type"), 0xFFFF))
    take(shown_by(in, static_cast<uint8_t>(*type & 0xFF), static_cast<uint8_t>(*type >> 8)));
  auto specifier = whole(member(payload, "appSpecifier"), 255);
  auto command = whole(member(payload, "cmd"), 255);
  if (specifier && command) take(shown_by(in, static_cast<uint8_t>(*specifier), static_cast<uint8_t>(*command)));
  if (const ordered_json* raw = member(payload, kRawPayload)) {
    auto bytes = bytes_of(*raw);
    if (bytes && bytes->size() >= 2 && (*bytes)[0] >= 0 && (*bytes)[1] >= 0)
      take(shown_by(in, static_cast<uint8_t>((*bytes)[0]), static_cast<uint8_t>((*bytes)[1])));
  }
  return shown;
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// True when every number outside the strings of an escape-free JSON text is a plain integer, so a
// value such as 145 can only stand there as the digits "145" (not as 145.0 or 1.45e2).
bool integers_only(std::string_view text) {
  bool in_string = false;
  char previous = 0;
  for (char c : text) {
    if (c == '"') in_string = !in_string;
    else if (!in_string && (c == '.' || ((c == 'e' || c == 'E') && previous >= '0' && previous <= '9'))) return false;
    previous = c;
  }
  return true;
}

// Without escapes and with integers only, every name and number stands in the text as written,
// so a text that names neither the rule's command nor any key-carrying first bytes carries no keys.
bool may_carry_keys(const Installed& in, std::string_view text) {
  if (contains(text, "\\") || !integers_only(text)) return true;
  if (!contains(text, in.rule.command_name) && !contains(text, in.command_number)) return false;
  if (contains(text, "appSpecifier") || contains(text, kRawPayload)) return true;
  return std::any_of(in.event_types.begin(), in.event_types.end(), [&](const std::string& n) { return contains(text, n); });
}

}  // namespace

void install_key_rule(const KeyRule& rule) {
  std::lock_guard lock(install_mutex);
  auto& in = installs.emplace_back();
  in.rule = rule;
  in.subsystem_number = std::to_string(rule.subsystem);
  in.command_number = std::to_string(rule.command);
  for (const auto& p : rule.prefixes) in.event_types.push_back(std::to_string(p.first | (p.second << 8)));
  current.store(&in, std::memory_order_release);
}

const KeyRule* installed_key_rule() {
  const Installed* in = current.load(std::memory_order_acquire);
  return in ? &in->rule : nullptr;
}

std::optional<size_t> key_payload_prefix(uint8_t subsystem, uint8_t command, std::span<const uint8_t> data) {
  const Installed* in = current.load(std::memory_order_acquire);
  if (!in || subsystem != in->rule.subsystem || command != in->rule.command || data.size() < 2) return std::nullopt;
  return shown_by(*in, data[0], data[1]);
}

void append_masked_hex(std::string& out, std::span<const uint8_t> bytes, size_t keep) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ':';
    if (i < keep) {
      out += kDigits[bytes[i] >> 4];
      out += kDigits[bytes[i] & 0xF];
    } else {
      out += kMaskedByte;
    }
  }
}

std::string masked_hex(std::span<const uint8_t> bytes, size_t keep) {
  std::string out;
  append_masked_hex(out, bytes, keep);
  return out;
}

void mask_key_payload(ordered_json& payload, size_t shown) {
  if (payload.is_null()) return;
  if (!payload.is_object()) {
    payload = kMaskedByte;
    return;
  }
  // "data" follows the leading fields the record has.
  size_t data_at = 0;
  for (const auto& f : kLeadingFields)
    if (payload.contains(f.name)) data_at = std::max(data_at, f.name == "event_type" ? size_t{2} : size_t{4});
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    const std::string& key = it.key();
    auto leading = std::find_if(std::begin(kLeadingFields), std::end(kLeadingFields), [&](const LeadingField& f) { return f.name == key; });
    if (leading != std::end(kLeadingFields)) {
      if (leading->end > shown) it.value() = kMaskedByte;
    } else if (key == kData) {
      it.value() = masked_bytes(it.value(), shown > data_at ? shown - data_at : 0);
    } else if (key == kRawPayload) {
      it.value() = masked_bytes(it.value(), shown);
    } else {
      it.value() = kMaskedByte;
    }
  }
}

bool mask_key_message(ordered_json& message) {
  const Installed* in = current.load(std::memory_order_acquire);
  if (!in || !message.is_object()) return false;
  if (auto inner = message.find("message"); inner != message.end() && inner->is_object()) return mask_key_message(*inner);
  if (!names(member(message, "subsystem"), in->rule.subsystem_name, in->rule.subsystem) ||
      !names(member(message, "command"), in->rule.command_name, in->rule.command))
    return false;
  auto payload = message.find("payload");
  if (payload == message.end() || !payload->is_object()) return false;
  auto shown = shown_of_record(*in, *payload);
  if (!shown) return false;
  mask_key_payload(*payload, *shown);
  return true;
}

void append_masked_json_text(std::string& out, std::string_view text) {
  const Installed* in = current.load(std::memory_order_acquire);
  if (!in || !may_carry_keys(*in, text) || json_nesting_depth(text) > 64) return out.append(text), void();
  auto parsed = ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return out.append(text), void();
  // Written anew as the board stream reads it: of duplicate keys only the last one counts, and
  // the others, which could hold keys that never reach a board, are left out.
  mask_key_message(parsed);
  append_json_text(out, parsed);
}

std::string masked_json_text(std::string_view text) {
  std::string out;
  append_masked_json_text(out, text);
  return out;
}

}  // namespace korvane

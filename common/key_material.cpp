#include "common/key_material.hpp"

namespace korvane {
namespace {

constexpr uint8_t kPairingAppSpecifier = 3;
constexpr uint8_t kWriteBond = 2;
constexpr uint8_t kSetRemoteOob = 4;
constexpr uint16_t kReadBondEvent = 145;
constexpr uint16_t kLocalOobEvent = 147;
// A client's asynchronous NWP request is built with the event layout, so its specifier and
// command travel as one little-endian "event_type": 03 02 is 515, 03 04 is 1027.
constexpr uint16_t kWriteBondAsEventType = kPairingAppSpecifier | (kWriteBond << 8);
constexpr uint16_t kSetRemoteOobAsEventType = kPairingAppSpecifier | (kSetRemoteOob << 8);
constexpr size_t kRequestPrefix = 4;
constexpr size_t kEventPrefix = 2;

// A JSON number by value, so that 3 and 3.0 are the same specifier in a client's request.
bool number_is(const ordered_json& v, double want) { return v.is_number() && v.get<double>() == want; }

bool is_key_request(uint64_t specifier, uint64_t command) {
  return specifier == kPairingAppSpecifier && (command == kWriteBond || command == kSetRemoteOob);
}

bool is_key_event(uint64_t event_type) { return event_type == kReadBondEvent || event_type == kLocalOobEvent; }

const ordered_json* member(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool names(const ordered_json* v, std::string_view name, double number) {
  if (!v) return false;
  if (v->is_string()) return v->get_ref<const std::string&>() == name;
  return number_is(*v, number);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "AA:BB" text → bytes; absent when malformed.
std::optional<std::string> masked_hex_text(const std::string& text) {
  std::string bytes;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find(':', i);
    if (end == std::string::npos) end = text.size();
    if (end - i == 0 || end - i > 2) return std::nullopt;
    int v = 0;
    for (size_t k = i; k < end; ++k) {
      int d = hex_digit(text[k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    bytes.push_back(static_cast<char>(v));
    i = end + 1;
    if (end + 1 == text.size()) return std::nullopt;  // a trailing ':'
  }
  auto span = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto keep = key_payload_prefix(kKeyRtlsSubsystem, kKeyNwpCommand, span);
  if (!keep || *keep >= span.size()) return std::nullopt;
  return masked_hex(span, *keep);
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

}  // namespace

std::optional<size_t> key_payload_prefix(uint8_t subsystem, uint8_t command, std::span<const uint8_t> data) {
  if (subsystem != kKeyRtlsSubsystem || command != kKeyNwpCommand || data.size() < 2) return std::nullopt;
  if (is_key_request(data[0], data[1])) return kRequestPrefix;
  if (is_key_event(uint16_t(data[0] | (data[1] << 8)))) return kEventPrefix;
  return std::nullopt;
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

bool mask_key_payload(ordered_json& payload) {
  if (!payload.is_object()) return false;
  bool keys = false;
  if (const ordered_json* type = member(payload, "event_type"))
    keys = number_is(*type, kReadBondEvent) || number_is(*type, kLocalOobEvent) ||
           number_is(*type, kWriteBondAsEventType) || number_is(*type, kSetRemoteOobAsEventType);
  const ordered_json* specifier = member(payload, "appSpecifier");
  const ordered_json* command = member(payload, "cmd");
  if (specifier && command && number_is(*specifier, kPairingAppSpecifier) &&
      (number_is(*command, kWriteBond) || number_is(*command, kSetRemoteOob)))
    keys = true;
  bool changed = false;
  if (keys) changed = payload.erase("data") > 0;
  auto raw = payload.find("raw_payload");
  if (raw != payload.end() && raw->is_string()) {
    if (auto masked = masked_hex_text(raw->get_ref<const std::string&>())) {
      *raw = *masked;
      changed = true;
    }
  }
  return changed;
}

bool mask_key_message(ordered_json& message) {
  if (!message.is_object()) return false;
  if (auto inner = message.find("message"); inner != message.end() && inner->is_object()) return mask_key_message(*inner);
  if (!names(member(message, "subsystem"), "RTLS", kKeyRtlsSubsystem) ||
      !names(member(message, "command"), "NWP", kKeyNwpCommand))
    return false;
  auto payload = message.find("payload");
  return payload != message.end() && mask_key_payload(*payload);
}

std::string masked_json_text(std::string_view text) {
  // Without escapes and with integers only, every name and number stands in the text as written,
  // so a text without the NWP command or without any of the key markers cannot carry keys.
  if (!contains(text, "\\") && integers_only(text)) {
    if (!contains(text, "NWP") && !contains(text, "144")) return std::string(text);
    if (!contains(text, "145") && !contains(text, "147") && !contains(text, "515") && !contains(text, "1027") &&
        !contains(text, "appSpecifier") && !contains(text, "raw_payload"))
      return std::string(text);
  }
  if (json_nesting_depth(text) > 64) return std::string(text);
  auto parsed = ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !mask_key_message(parsed)) return std::string(text);
  return json_text(parsed);
}

}  // namespace korvane

#include "wsp/key_masking.hpp"

#include <cctype>
#include <cmath>
#include <vector>

#include <simdjson.h>

#include "wsp/json_members.hpp"

namespace korvane::wsp {
namespace {

constexpr std::uint8_t PAIRING_APP_SPECIFIER = 3;
constexpr std::uint8_t PAIRING_CMD_WRITE_BOND = 2;
constexpr std::uint8_t PAIRING_CMD_SET_REMOTE_OOB_DATA = 4;
constexpr std::string_view MASKED = "**";

// Where in the text the key bytes are: [begin, end) holds the value, of which the first `keep`
// byte values stay shown.
struct Span {
  std::size_t begin, end, keep;
};

bool is_value_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.'; }

// Copies `text` to `out`, each byte value (a run of hex digits or a number) within a span past
// its first `keep` becoming "**".
void append_with_spans(std::string& out, std::string_view text, const std::vector<Span>& spans) {
  std::size_t at = 0;
  for (const auto& s : spans) {
    if (s.begin < at || s.end > text.size()) continue;
    out.append(text.substr(at, s.begin - at));
    std::size_t seen = 0;
    for (std::size_t i = s.begin; i < s.end;) {
      if (!is_value_char(text[i])) {
        out.push_back(text[i++]);
        continue;
      }
      std::size_t j = i;
      while (j < s.end && is_value_char(text[j])) ++j;
      if (seen++ < s.keep) out.append(text.substr(i, j - i));
      else out.append(MASKED);
      i = j;
    }
    at = s.end;
  }
  out.append(text.substr(at));
}

// When the text cannot be walked: every value after the first "data" key is masked.
void append_all_masked_after_data(std::string& out, std::string_view text) {
  auto at = text.find("\"data\"");
  if (at == std::string_view::npos) at = 0;
  append_with_spans(out, text, {{at + 6 <= text.size() ? at + 6 : text.size(), text.size(), 0}});
}

class Walker {
 public:
  explicit Walker(std::string_view text) : padded_(text) {}

  // The spans of every "data" member of every "payload" object of every "message" object.
  bool data_spans(std::size_t keep, std::vector<Span>& spans) {
    simdjson::ondemand::document doc;
    if (parser_.iterate(padded_).get(doc)) return false;
    simdjson::ondemand::object top;
    if (doc.get_object().get(top)) return false;
    for (auto field : top) {
      std::string_view key;
      if (field.unescaped_key().get(key)) return false;
      if (key != "message") continue;
      simdjson::ondemand::object message;
      if (field.value().get_object().get(message)) continue;
      for (auto inner : message) {
        if (inner.unescaped_key().get(key)) return false;
        if (key != "payload") continue;
        simdjson::ondemand::object payload;
        if (inner.value().get_object().get(payload)) continue;
        for (auto member : payload) {
          if (member.unescaped_key().get(key)) return false;
          if (key != "data") continue;
          if (!add_span(member.value(), keep, spans)) return false;
        }
      }
    }
    return true;
  }

 private:
  bool add_span(simdjson::ondemand::value value, std::size_t keep, std::vector<Span>& spans) {
    simdjson::ondemand::json_type type;
    if (value.type().get(type)) return false;
    std::string_view raw;
    if (type == simdjson::ondemand::json_type::array) {
      simdjson::ondemand::array array;
      if (value.get_array().get(array) || array.raw_json().get(raw)) return false;
    } else {
      raw = value.raw_json_token();
    }
    const auto begin = static_cast<std::size_t>(raw.data() - padded_.data());
    spans.push_back({begin, begin + raw.size(), keep});
    return true;
  }

  simdjson::padded_string padded_;
  simdjson::ondemand::parser parser_;
};

void append_masked_data(std::string& out, std::string_view text, std::size_t keep) {
  std::vector<Span> spans;
  Walker walker(text);
  if (!walker.data_spans(keep, spans)) return append_all_masked_after_data(out, text);
  append_with_spans(out, text, spans);
}

bool whole_number(simdjson::dom::element el, std::int64_t& out) {
  if (el.is_int64()) return !el.get_int64().get(out);
  if (el.is_uint64()) {
    std::uint64_t u = 0;
    if (el.get_uint64().get(u) || u > 0xFFFF) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (el.is_double()) {
    double d = el.get_double().value_unsafe();
    if (!(d >= 0 && d <= 65535) || d != std::floor(d)) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

// How many byte values of the data stay shown, or -1 when the text is no key-carrying request.
int request_keep(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc, el;
  simdjson::dom::object top, message, payload;
  if (parser.parse(text.data(), text.size()).get(doc)) return -1;
  if (doc.get_object().get(top)) return -1;
  if (!last_member(top, "message", el) || el.get_object().get(message)) return -1;
  if (!last_member(message, "payload", el) || el.get_object().get(payload)) return -1;
  std::int64_t v = 0;
  if (last_member(payload, "event_type", el) && whole_number(el, v)) {
    const auto app = v & 0xFF, cmd = v >> 8;
    if (app == PAIRING_APP_SPECIFIER && (cmd == PAIRING_CMD_WRITE_BOND || cmd == PAIRING_CMD_SET_REMOTE_OOB_DATA)) return 2;
  }
  std::int64_t app = 0, cmd = 0;
  if (last_member(payload, "appSpecifier", el) && whole_number(el, app) && last_member(payload, "cmd", el) &&
      whole_number(el, cmd) && app == PAIRING_APP_SPECIFIER &&
      (cmd == PAIRING_CMD_WRITE_BOND || cmd == PAIRING_CMD_SET_REMOTE_OOB_DATA))
    return 0;
  return -1;
}

}  // namespace

void append_masked_key_event(std::string& out, std::string_view text) { append_masked_data(out, text, 0); }

void append_masked_ui_message(std::string& out, std::string_view text) {
  // Cheap test first: a key-carrying request names a payload and its data.
  if (text.find("\"data\"") == std::string_view::npos && text.find('\\') == std::string_view::npos) {
    out.append(text);
    return;
  }
  const int keep = request_keep(text);
  if (keep < 0) {
    out.append(text);
    return;
  }
  append_masked_data(out, text, static_cast<std::size_t>(keep));
}

}  // namespace korvane::wsp

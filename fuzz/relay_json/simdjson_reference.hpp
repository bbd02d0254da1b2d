#pragma once
// The relay's former classifier, kept as the oracle of its single-pass replacement: simdjson's
// DOM reader over the whole text, the last duplicate member deciding, and nlohmann for the texts
// simdjson refuses for a number.
#include <cmath>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "common/key_material.hpp"
#include "wsp/backend_message.hpp"

namespace korvane::wsp::reference {

inline bool key_event_type(std::int64_t type) {
  const uint8_t data[2] = {static_cast<uint8_t>(type & 0xFF), static_cast<uint8_t>(type >> 8)};
  const auto* rule = installed_key_rule();
  return rule && type >= 0 && type <= 0xFFFF && key_payload_prefix(rule->subsystem, rule->command, data).has_value();
}

inline BackendMessageKind kind_of_type(std::int64_t type) {
  if (type == CM_REPORT_EVENT_TYPE) return BackendMessageKind::cm_report;
  if (key_event_type(type)) return BackendMessageKind::key_event;
  return BackendMessageKind::other;
}

inline BackendMessageKind kind_of_double(double type) {
  if (!(type >= 0 && type <= 65535) || type != std::floor(type)) return BackendMessageKind::other;
  return kind_of_type(static_cast<std::int64_t>(type));
}

inline bool last_member(simdjson::dom::object object, std::string_view key, simdjson::dom::element& out) {
  bool found = false;
  for (auto field : object) {
    if (field.key == key) {
      out = field.value;
      found = true;
    }
  }
  return found;
}

inline BackendMessageKind classify_element(simdjson::dom::element doc) {
  simdjson::dom::object top, message, payload;
  simdjson::dom::element el;
  if (doc.get_object().get(top)) return BackendMessageKind::other;
  if (!last_member(top, "message", el) || el.get_object().get(message)) return BackendMessageKind::other;
  if (!last_member(message, "payload", el) || el.get_object().get(payload)) return BackendMessageKind::other;
  if (!last_member(payload, "event_type", el))
    return last_member(payload, "raw_payload", el) ? BackendMessageKind::key_event : BackendMessageKind::other;
  switch (el.type()) {
    case simdjson::dom::element_type::INT64:
      return kind_of_type(el.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64: {
      const auto v = el.get_uint64().value_unsafe();
      return v <= 0xFFFF ? kind_of_type(static_cast<std::int64_t>(v)) : BackendMessageKind::other;
    }
    case simdjson::dom::element_type::DOUBLE:
      return kind_of_double(el.get_double().value_unsafe());
    default:
      return BackendMessageKind::other;
  }
}

inline BackendMessageKind classify_slowly(std::string_view text) {
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return BackendMessageKind::not_json;
  if (!doc.is_object()) return BackendMessageKind::other;
  auto m = doc.find("message");
  if (m == doc.end() || !m->is_object()) return BackendMessageKind::other;
  auto p = m->find("payload");
  if (p == m->end() || !p->is_object()) return BackendMessageKind::other;
  auto e = p->find("event_type");
  if (e == p->end()) return p->contains("raw_payload") ? BackendMessageKind::key_event : BackendMessageKind::other;
  if (!e->is_number() || e->is_boolean()) return BackendMessageKind::other;
  if (e->is_number_float()) return kind_of_double(e->get<double>());
  if (e->is_number_unsigned()) {
    const auto v = e->get<std::uint64_t>();
    return v <= 0xFFFF ? kind_of_type(static_cast<std::int64_t>(v)) : BackendMessageKind::other;
  }
  return kind_of_type(e->get<std::int64_t>());
}

// `text` is followed by at least simdjson's padding of readable bytes.
inline BackendMessageKind classify_padded(simdjson::dom::parser& parser, const char* text, std::size_t size) {
  simdjson::dom::element doc;
  auto error = parser.parse(text, size, false).get(doc);
  if (error == simdjson::NUMBER_OUT_OF_RANGE || error == simdjson::NUMBER_ERROR) return classify_slowly({text, size});
  if (error == simdjson::UTF8_ERROR) return BackendMessageKind::not_utf8;
  if (error) return BackendMessageKind::not_json;
  return classify_element(doc);
}

// Texts that are not JSON are one class, whether or not they are UTF-8.
inline BackendMessageKind verdict_class(BackendMessageKind kind) {
  return kind == BackendMessageKind::not_utf8 ? BackendMessageKind::not_json : kind;
}

}  // namespace korvane::wsp::reference

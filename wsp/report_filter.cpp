#include "wsp/report_filter.hpp"

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "common/key_material.hpp"
#include "wsp/json_members.hpp"

namespace korvane::wsp {
namespace {

// An event type is the payload's first two bytes, little-endian.
bool key_event_type(std::int64_t type) {
  const uint8_t data[2] = {static_cast<uint8_t>(type & 0xFF), static_cast<uint8_t>(type >> 8)};
  const auto* rule = installed_key_rule();
  return rule && type >= 0 && type <= 0xFFFF && key_payload_prefix(rule->subsystem, rule->command, data).has_value();
}

BackendMessageKind kind_of_type(std::int64_t type) {
  if (type == CM_REPORT_EVENT_TYPE) return BackendMessageKind::cm_report;
  if (key_event_type(type)) return BackendMessageKind::key_event;
  return BackendMessageKind::other;
}

BackendMessageKind kind_of_double(double type) {
  // Event types are 16-bit; anything outside (or not whole) is no type of ours.
  if (!(type >= 0 && type <= 65535) || type != std::floor(type)) return BackendMessageKind::other;
  return kind_of_type(static_cast<std::int64_t>(type));
}

BackendMessageKind classify_element(simdjson::dom::element doc) {
  simdjson::dom::object top, message, payload;
  simdjson::dom::element el;
  if (doc.get_object().get(top)) return BackendMessageKind::other;
  if (!last_member(top, "message", el) || el.get_object().get(message)) return BackendMessageKind::other;
  if (!last_member(message, "payload", el) || el.get_object().get(payload)) return BackendMessageKind::other;
  // A payload no layout decoded may hold a key event too; the masking looks at it.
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

// For the rare text the fast reader refuses but a general reader takes (integers beyond 64 bits).
BackendMessageKind classify_slowly(std::string_view text) {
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

}  // namespace

struct BackendMessageClassifier::Impl {
  simdjson::dom::parser parser;
  std::vector<char> padded;
};

BackendMessageClassifier::BackendMessageClassifier() : impl_(std::make_unique<Impl>()) {}
BackendMessageClassifier::~BackendMessageClassifier() = default;

BackendMessageKind BackendMessageClassifier::classify(std::string_view text) {
  auto& padded = impl_->padded;
  if (padded.size() < text.size() + simdjson::SIMDJSON_PADDING) padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
  std::copy(text.begin(), text.end(), padded.begin());
  return classify_padded(padded.data(), text.size());
}

BackendMessageKind BackendMessageClassifier::classify_padded(const char* text, std::size_t size) {
  simdjson::dom::element doc;
  auto error = impl_->parser.parse(text, size, false).get(doc);
  if (error == simdjson::NUMBER_OUT_OF_RANGE || error == simdjson::NUMBER_ERROR) return classify_slowly({text, size});
  if (error == simdjson::UTF8_ERROR) return BackendMessageKind::not_utf8;
  if (error) return BackendMessageKind::not_json;
  return classify_element(doc);
}

ReportFilter::Verdict ReportFilter::admit(std::string_view text) { return verdict(classifier_.classify(text)); }

ReportFilter::Verdict ReportFilter::admit_padded(const char* text, std::size_t size, BackendMessageKind& kind) {
  kind = classifier_.classify_padded(text, size);
  return verdict(kind);
}

ReportFilter::Verdict ReportFilter::verdict(BackendMessageKind kind) {
  switch (kind) {
    case BackendMessageKind::not_json:
    case BackendMessageKind::not_utf8:
      return Verdict::drop_not_json;
    case BackendMessageKind::cm_report:
      ++reports_;
      return reports_ % every_ == 0 ? Verdict::pass : Verdict::drop_report;
    case BackendMessageKind::key_event:
    case BackendMessageKind::other:
      break;
  }
  return Verdict::pass;
}

}  // namespace korvane::wsp
